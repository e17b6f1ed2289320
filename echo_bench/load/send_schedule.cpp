#include "load/send_schedule.h"

#include <algorithm>

send_schedule::send_schedule(size_t connections, double rate,
                             clock_type::time_point start)
    : start_(start), rate_(rate), due_(connections), taken_(connections, 0),
      freed_(connections, start) {
  free_.reserve(connections);
  for (size_t i = 0; i < connections; i++) {
    due_[i] = due_at(i);
    free_.push_back(i);
  }
  // Already in order of due time: a heap as it stands.
}

// Worked out from the start each time, not added up: a long run does not
// drift from its rate by the rounding of one interval.
send_schedule::clock_type::time_point
send_schedule::due_at(size_t index) const {
  const double message =
      (double)taken_[index] * (double)due_.size() + (double)index;
  return start_ + std::chrono::round<clock_type::duration>(
                      std::chrono::duration<double>(message / rate_));
}

bool send_schedule::take_due(clock_type::time_point now, message &taken) {
  if (free_.empty() || due_[free_.front()] > now) {
    return false;
  }
  std::pop_heap(free_.begin(), free_.end(), later());
  const size_t index = free_.back();
  free_.pop_back();
  taken = {index, due_[index], std::max(due_[index], freed_[index])};
  taken_[index]++;
  due_[index] = due_at(index);
  return true;
}

void send_schedule::free(size_t index, clock_type::time_point now) {
  freed_[index] = now;
  free_.push_back(index);
  std::push_heap(free_.begin(), free_.end(), later());
}

send_schedule::clock_type::time_point send_schedule::next_due() const {
  return free_.empty() ? clock_type::time_point::max() : due_[free_.front()];
}
