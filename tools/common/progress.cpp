/*
 * Shows a one-line byte count and rate on standard error, redrawn in place with a carriage return.
 * Stage finishes the previous line and resets the clock. Update redraws at most every 200 ms, and
 * always when `done` reaches the total. Done ends the line with a newline. When disabled, Stage
 * and Update show nothing.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace {

double Mebibytes(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

Progress::Progress(std::string prefix, bool force)
    : prefix_(std::move(prefix)), enabled_(force || ::isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() { Done(); }

void Progress::Stage(const std::string& what, uint64_t total) {
  if (!enabled_) return;
  // Before moving on, the finished stage is drawn once more at its full total.
  if (shown_ && !stage_.empty()) Draw(total_);
  Done();
  stage_ = what;
  total_ = total;
  started_ = drawn_ = std::chrono::steady_clock::now();
}

void Progress::Update(uint64_t done) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // Skipped redraws are throttled only while the stage is unfinished, so the last update is always
  // shown.
  if (shown_ && now - drawn_ < std::chrono::milliseconds(200) && done < total_) return;
  drawn_ = now;
  Draw(done);
}

void Progress::Draw(uint64_t done) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  // A stage drawn in its first instant reports a rate of 0 rather than dividing by zero.
  const double rate = seconds > 0 ? Mebibytes(done) / seconds : 0.0;
  std::fprintf(stderr, "\r%s: %s %8.1f of %.1f MiB, %.1f MiB/s ", prefix_.c_str(), stage_.c_str(), Mebibytes(done),
               Mebibytes(total_), rate);
  std::fflush(stderr);
  shown_ = true;
}

void Progress::Done() {
  if (shown_) std::fputc('\n', stderr);
  shown_ = false;
}
