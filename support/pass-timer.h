// Per-pass processor time of one link.  A timer around a pass adds the time it
// took to the record of that pass; a pass inside another is recorded under its
// enclosing pass ("layout/open-inputs").  Nothing is measured until timing is
// switched on, and the records keep the order in which the passes first ran.
#pragma once
#include <cstdint>
#include <span>
#include <string>

struct pass_time_record {
  std::string name;  // the enclosing passes' names first, joined by '/'
  const char* leaf;  // the pass's own name, as the timer gave it
  int32_t parent;    // index of the enclosing pass's record, -1 at the top
  int32_t depth;     // 0 at the top
  uint32_t runs;     // how many times the pass ran
  int64_t usec;      // processor time of all its runs, inner passes included
};

void pass_timers_enable(bool on);
bool pass_timers_enabled();
std::span<const pass_time_record> pass_time_records();
// Drops the records and switches timing off (start-up state).
void pass_timers_reset();

// One running pass, as the timers below hold it.
struct pass_timing {
  int32_t record = -1;  // -1: nothing measured
  int32_t outer = -1;
  uint32_t generation = 0;
  int64_t start = 0;
};

// Measures one pass from construction to destruction.  Names must outlive the link.
class scoped_pass_timer {
 public:
  explicit scoped_pass_timer(const char* name);
  ~scoped_pass_timer();
  scoped_pass_timer(const scoped_pass_timer&) = delete;
  scoped_pass_timer& operator=(const scoped_pass_timer&) = delete;

 private:
  pass_timing timing_;
};

// Measures a run of passes one after another, so that a routine reads as the
// list of its passes: each next() ends the running pass and starts the named one.
class pass_timer_sequence {
 public:
  explicit pass_timer_sequence(const char* first);
  ~pass_timer_sequence();
  void next(const char* name);
  // Ends the running pass; the sequence measures nothing more.
  void finish();
  pass_timer_sequence(const pass_timer_sequence&) = delete;
  pass_timer_sequence& operator=(const pass_timer_sequence&) = delete;

 private:
  pass_timing timing_;
};
