// Progress of long work on standard error, only when it is a terminal:
// "stubkit payload: compressing  412.0 of 1024.0 MiB, 38.2 MiB/s".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

class Progress {
public:
  // `prefix` starts each line ("stubkit payload"). Shows nothing unless
  // standard error is a terminal, or `force` is set (tests).
  explicit Progress(std::string prefix, bool force = false);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Starts a stage of `total` bytes; ends the line of the previous one.
  void Stage(const std::string& what, uint64_t total);
  // `done` bytes of the stage's total; redrawn at most a few times a second.
  void Update(uint64_t done);
  // Ends the current line, if anything was shown.
  void Done();

private:
  void Draw(uint64_t done);

  std::string prefix_;
  bool enabled_;
  bool shown_ = false;
  std::string stage_;
  uint64_t total_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point drawn_;
};
