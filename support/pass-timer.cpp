// The per-pass timer records: one vector in pass order and the index of the
// pass running now.  A pass is found by its enclosing pass and its name; the
// few dozen passes of a link make a linear look-up the cheapest.
#include "support/pass-timer.h"

#include <cstring>
#include <vector>

#include "support/host.h"

namespace {

bool timing_on = false;
std::vector<pass_time_record> records;
int32_t running = -1;
// Bumped by each reset, so that a pass begun before it records nothing.
uint32_t generation = 0;

int32_t record_for(int32_t parent, const char* leaf) {
  for (size_t i = 0; i < records.size(); ++i) {
    const pass_time_record& r = records[i];
    if (r.parent == parent && (r.leaf == leaf || strcmp(r.leaf, leaf) == 0)) return static_cast<int32_t>(i);
  }
  pass_time_record r{};
  r.leaf = leaf;
  r.parent = parent;
  if (parent >= 0) {
    const pass_time_record& outer = records[static_cast<size_t>(parent)];
    r.name = outer.name + "/" + leaf;
    r.depth = outer.depth + 1;
  } else {
    r.name = leaf;
  }
  records.push_back(std::move(r));
  return static_cast<int32_t>(records.size() - 1);
}

void pass_begin(pass_timing* t, const char* name) {
  if (!timing_on) return;
  t->outer = running;
  t->generation = generation;
  t->record = record_for(running, name);
  running = t->record;
  t->start = host_cpu_time_usec();
}

void pass_end(pass_timing* t) {
  if (t->record < 0) return;
  if (t->generation == generation) {
    pass_time_record& r = records[static_cast<size_t>(t->record)];
    r.usec += host_cpu_time_usec() - t->start;
    ++r.runs;
    running = t->outer;
  }
  t->record = -1;
}

}  // namespace

void pass_timers_enable(bool on) { timing_on = on; }
bool pass_timers_enabled() { return timing_on; }

std::span<const pass_time_record> pass_time_records() { return {records.data(), records.size()}; }

void pass_timers_reset() {
  timing_on = false;
  records.clear();
  running = -1;
  ++generation;
}

scoped_pass_timer::scoped_pass_timer(const char* name) { pass_begin(&timing_, name); }
scoped_pass_timer::~scoped_pass_timer() { pass_end(&timing_); }

pass_timer_sequence::pass_timer_sequence(const char* first) { pass_begin(&timing_, first); }
pass_timer_sequence::~pass_timer_sequence() { pass_end(&timing_); }

void pass_timer_sequence::next(const char* name) {
  pass_end(&timing_);
  pass_begin(&timing_, name);
}

void pass_timer_sequence::finish() { pass_end(&timing_); }
