// Test helper: a running testbed quicpeer (quic-go) process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace mux::testing {

inline std::string TestbedBin() {
  const char* d = std::getenv("TESTBED_BIN");
  return d ? d : "";
}

inline bool HaveTestbed(const std::string& name) {
  return !TestbedBin().empty() && std::filesystem::exists(TestbedBin() + "/" + name);
}

// A scratch directory removed with the object.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    path_ = std::filesystem::temp_directory_path() /
            ("quic-test-" + std::to_string(getpid()) + "-" + std::to_string(n++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name, const std::string& content = "") const {
    std::string p = (path_ / name).string();
    if (!content.empty()) std::ofstream(p) << content;
    return p;
  }

 private:
  std::filesystem::path path_;
};

// A testbed program that prints "ADDR host:port" first and then event lines.
class PeerProcess {
 public:
  PeerProcess(const std::string& name, std::vector<std::string> extra) {
    ca_ = dir_.File("ca.pem");
    std::string bin = TestbedBin() + "/" + name;
    std::vector<std::string> args = {bin, "-ca-out", ca_};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int p[2];
    if (pipe(p) != 0) abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    out_ = fdopen(p[0], "r");
    char line[512];
    if (pid_ > 0 && fgets(line, sizeof line, out_) && strncmp(line, "ADDR ", 5) == 0) {
      addr_ = std::string(line + 5);
      while (!addr_.empty() && addr_.back() == '\n') addr_.pop_back();
    }
    reader_ = std::thread([this] {
      char l[512];
      while (fgets(l, sizeof l, out_)) {
        std::lock_guard<std::mutex> lock(mu_);
        std::string s(l);
        while (!s.empty() && s.back() == '\n') s.pop_back();
        lines_.push_back(s);
        cv_.notify_all();
      }
    });
  }
  ~PeerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    reader_.join();
    fclose(out_);
  }
  const std::string& addr() const { return addr_; }
  std::string port() const { return addr_.substr(addr_.rfind(':') + 1); }
  const std::string& ca() const { return ca_; }
  // Waits up to timeout for a line starting with prefix; returns it or "".
  std::string WaitLine(const std::string& prefix,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    std::string found;
    cv_.wait_for(lock, timeout, [&] {
      for (auto& l : lines_) {
        if (l.rfind(prefix, 0) == 0) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  int CountLines(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (auto& l : lines_) n += l.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  TempDir dir_;
  std::string ca_, addr_;
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace mux::testing
