#pragma once
// The events on their way to the page. Any thread queues them; the main loop hands them over in batches, in
// order, one batch at a time: the next batch leaves once the page has run the one before, so whatever arrives
// meanwhile travels together instead of as one script call per line.
//
// The queue is bounded. A device that floods the link cannot bury the page: past `soft` queued events the
// device's streamed event lines (screens, keys, knobs, wheel) are dropped; past `hard` also the lines of a kind
// (the text before the first ":") that already has `share` lines waiting, which is what a flood looks like,
// while the replies the page waits for, few of a kind, still go through; past `ceiling` every device line is
// dropped. The PC macro lines "MACRO:<n>" and key releases go through up to the ceiling. Other events (state
// objects, connection changes, errors) are never dropped. Dropped lines are counted for a report.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace teko {

class EventOutbox {
 public:
  using Event = std::pair<std::string, nlohmann::json>;
  struct Limits {
    std::size_t soft = 2000;
    std::size_t hard = 8000;
    std::size_t share = 500;
    std::size_t ceiling = 16000;
    std::size_t batch = 400;  // at most this many events in one hand-over
  };
  struct Batch {
    std::vector<Event> events;
    std::uint64_t ticket = 0;
  };

  EventOutbox() = default;
  explicit EventOutbox(Limits limits) : limits_(limits) {}

  // Queues an event (any thread). Answers true when the caller must schedule a drain on the main loop.
  bool push(std::string name, nlohmann::json payload);
  // The next batch, oldest first, marked in flight; empty while another batch is in flight or nothing waits.
  Batch take();
  // The page has run the batch of `ticket`. Answers true when the caller must schedule another drain.
  bool taken(std::uint64_t ticket);
  // Forgets everything queued and in flight (the page is gone).
  void clear();
  // Device lines dropped since the last call.
  std::uint64_t take_dropped();
  bool has_dropped() const;
  std::size_t queued() const;

  // Whether a device line may be dropped with `queued` events waiting, `same_kind` of them lines of its kind.
  static bool droppable_line(std::string_view line, std::size_t queued, std::size_t same_kind, const Limits& limits);
  // A line's kind: the text before its first ":" (at most 32 bytes of it).
  static std::string_view kind_of(std::string_view line);

 private:
  Limits limits_;
  mutable std::mutex mutex_;
  std::deque<Event> queue_;
  std::unordered_map<std::string, std::size_t> kinds_;  // device lines waiting, by kind
  bool scheduled_ = false;
  bool in_flight_ = false;
  std::uint64_t ticket_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace teko
