/*
 * Holds events for the page in a bounded queue and gives them out in batches, one in flight at a
 * time. A push or an acknowledgement answers true when the caller has to schedule a drain; the
 * drain takes a batch, and its ticket must come back through taken() before another can leave.
 * Counts of waiting device lines by kind follow the queue and decide what is dropped under load.
 * One mutex guards all of this state.
 */
#include "src/event_outbox.hpp"

#include <algorithm>

#include "core/serie.hpp"

namespace teko {

namespace {

bool is_key_release(std::string_view line) { return line.starts_with("KEY_EV:") && line.ends_with(":0"); }

// The device line an event carries, when it carries one.
const std::string* device_line(const std::string& name, const nlohmann::json& payload) {
  if (name == "serial:data" && payload.is_string()) return &payload.get_ref<const std::string&>();
  if (name == "serial:telemetria" && payload.is_object()) {
    auto it = payload.find("line");
    if (it != payload.end() && it->is_string()) return &it->get_ref<const std::string&>();
  }
  return nullptr;
}

}  // namespace

// Without a ":" find gives npos, and the minimum cuts the line at 32 bytes; "MACRO:4" gives
// "MACRO".
std::string_view EventOutbox::kind_of(std::string_view line) {
  return line.substr(0, std::min<std::size_t>(line.find(':'), 32));
}

// The ceiling is tested before the exemptions, so it binds them too. With the default limits a key
// release passes at 15999 queued and is dropped at 16000.
bool EventOutbox::droppable_line(std::string_view line, std::size_t queued, std::size_t same_kind,
                                 const Limits& limits) {
  if (queued >= limits.ceiling) return true;
  if (queued < limits.soft) return false;
  if (line.starts_with("MACRO:") || is_key_release(line)) return false;
  return is_event_line(line) || (queued >= limits.hard && same_kind >= limits.share);
}

bool EventOutbox::push(std::string name, nlohmann::json payload) {
  std::lock_guard lock(mutex_);
  if (const std::string* line = device_line(name, payload)) {
    const std::string_view kind = kind_of(*line);
    auto it = kinds_.find(std::string(kind));
    if (droppable_line(*line, queue_.size(), it == kinds_.end() ? 0 : it->second, limits_)) {
      ++dropped_;
      return false;
    }
    if (it == kinds_.end()) it = kinds_.emplace(std::string(kind), 0).first;
    ++it->second;
  }
  queue_.emplace_back(std::move(name), std::move(payload));
  // False covers a drain already arranged as well as a dropped line, so it does not tell the
  // caller that the event was lost.
  if (scheduled_ || in_flight_) return false;
  scheduled_ = true;
  return true;
}

EventOutbox::Batch EventOutbox::take() {
  std::lock_guard lock(mutex_);
  // Cleared before the early return, so that a drain that finds nothing does not stop later ones
  // from being requested.
  scheduled_ = false;
  Batch out;
  if (in_flight_ || queue_.empty()) return out;
  // At least one event leaves even if the batch limit is 0.
  const std::size_t n = std::min(queue_.size(), std::max<std::size_t>(1, limits_.batch));
  out.events.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Event& e = queue_.front();
    // The count has to be lowered before the move below empties the event it is read from.
    if (const std::string* line = device_line(e.first, e.second)) {
      auto it = kinds_.find(std::string(kind_of(*line)));
      if (it != kinds_.end() && --it->second == 0) kinds_.erase(it);
    }
    out.events.push_back(std::move(e));
    queue_.pop_front();
  }
  in_flight_ = true;
  out.ticket = ++ticket_;
  return out;
}

bool EventOutbox::taken(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  if (ticket != ticket_ || !in_flight_) return false;  // a batch of a page that is gone
  in_flight_ = false;
  if (queue_.empty() || scheduled_) return false;
  scheduled_ = true;
  return true;
}

void EventOutbox::clear() {
  std::lock_guard lock(mutex_);
  queue_.clear();
  kinds_.clear();
  in_flight_ = false;
  scheduled_ = false;  // a drain still posted finds nothing, and the next event asks for its own
  // A late acknowledgement of the old batch no longer matches.
  ++ticket_;
}

std::uint64_t EventOutbox::take_dropped() {
  std::lock_guard lock(mutex_);
  return std::exchange(dropped_, 0);
}

bool EventOutbox::has_dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_ > 0;
}

std::size_t EventOutbox::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace teko
