/*
 * Runs a child with its standard output on a pipe, reading the first line on the constructing
 * thread and leaving the rest to a reader thread that appends to a shared list. Waiting and
 * counting scan that list from its start under one mutex and remove nothing. Scratch directories
 * are separate from this and share no state with it.
 */
#include "testsupport/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

extern char** environ;

namespace testsupport {
namespace {

// Reads one line (without its newline) of any length; false at end of file.
bool ReadLine(FILE* f, std::string* line) {
  line->clear();
  char buf[4096];
  // A 5000-character line arrives as 4095 characters and then the rest; the newline ends it.
  while (fgets(buf, sizeof buf, f) != nullptr) {
    *line += buf;
    if (line->back() == '\n') {
      line->pop_back();
      return true;
    }
  }
  // A last line without a newline is still returned; the next call reports the end.
  return !line->empty();
}

}  // namespace

std::string TestbedBin() {
  const char* d = std::getenv("TESTBED_BIN");
  return d != nullptr ? d : "";
}

bool HaveTestbed(const std::string& name) {
  return !TestbedBin().empty() && std::filesystem::exists(TestbedBin() + "/" + name);
}

TempDir::TempDir(const std::string& prefix) {
  static std::atomic<int> n{0};
  // The process id separates concurrent test programs, the counter objects within one.
  path_ = std::filesystem::temp_directory_path() /
          (prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(n++));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(const std::string& name, const std::string& content) const {
  std::string p = (path_ / name).string();
  if (!content.empty()) std::ofstream(p) << content;
  return p;
}

ChildProcess::ChildProcess(std::vector<std::string> argv)
    : ChildProcess(std::move(argv), Options{}) {}

ChildProcess::ChildProcess(std::vector<std::string> argv, Options opts) : opts_(opts) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int p[2];
  if (pipe(p) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  if (opts_.quiet_stderr) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  // While the parent holds this write end, the reader can't see end of file and the destructor's
  // join would hang.
  close(p[1]);
  out_ = fdopen(p[0], "r");
  // No lock is needed, as the reader thread doesn't exist yet.
  if (pid_ > 0) ReadLine(out_, &first_);
  reader_ = std::thread([this] {
    std::string l;
    while (ReadLine(out_, &l)) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(l);
      cv_.notify_all();
    }
  });
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, opts_.stop_signal);
    waitpid(pid_, nullptr, 0);
  }
  // The reader uses out_ until it ends, so the join comes before fclose.
  if (reader_.joinable()) reader_.join();
  if (out_ != nullptr) fclose(out_);
}

std::string ChildProcess::WaitLine(const std::string& prefix, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  std::string found;
  // Lines already collected match at once, so repeating a prefix returns the same earliest line.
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

int ChildProcess::CountLines(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (auto& l : lines_) n += l.rfind(prefix, 0) == 0;
  return n;
}

}  // namespace testsupport
