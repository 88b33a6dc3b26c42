// Test helpers: scratch directories and child processes whose standard
// output is read line by line (the testbed's peers print their address or
// state first, then event lines). Linked by tests only.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// The directory of the built testbed programs ($TESTBED_BIN), or "".
std::string TestbedBin();
// Whether the testbed program name has been built.
bool HaveTestbed(const std::string& name);

// A scratch directory removed with the object.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "meldrun-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of name inside the directory; writes content there when it is
  // not empty.
  std::string File(const std::string& name, const std::string& content = "") const;

 private:
  std::filesystem::path path_;
};

// ChildProcess runs argv[0] with argv. Its first output line is read before
// the constructor returns; later lines are collected by a reader thread.
// The destructor sends stop_signal, waits for the child and joins the
// reader.
class ChildProcess {
 public:
  struct Options {
    bool quiet_stderr = false;  // standard error to /dev/null
    int stop_signal = SIGKILL;
  };
  explicit ChildProcess(std::vector<std::string> argv);
  ChildProcess(std::vector<std::string> argv, Options opts);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The first line, without its newline ("" when none came).
  const std::string& first_line() const { return first_; }
  // Waits up to timeout for a later line starting with prefix; returns it
  // or "".
  std::string WaitLine(const std::string& prefix,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // How many later lines so far start with prefix.
  int CountLines(const std::string& prefix);

 private:
  Options opts_;
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string first_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
