/*
 * Writes events as server-sent event text and queues it on each open stream, where next() picks it
 * up piece by piece. The hub's mutex guards the list, settings and event number; each stream's own
 * mutex guards its queue. Where both are needed the hub's is taken first, and next() takes only
 * the stream's, so a waiting reader doesn't hold up publishing.
 */
#include "events.h"

namespace zorv::testserver {

std::optional<std::string> EventHub::Stream::next(std::chrono::milliseconds wait, bool& closed) {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait_for(l, wait, [this] { return !queue_.empty() || closed_; });
  // Worked out before the pop: the last piece still comes with `closed` false, and the call after
  // it gives none with `closed` true.
  closed = closed_ && queue_.empty();
  if (queue_.empty()) return std::nullopt;
  std::string piece = std::move(queue_.front());
  queue_.pop_front();
  return piece;
}

std::shared_ptr<EventHub::Stream> EventHub::subscribe() {
  auto s = std::make_shared<Stream>();
  std::lock_guard<std::mutex> l(mu_);
  streams_.push_back(s);
  // Queued under the hub's lock, so the greeting comes before any published event.
  if (settings_.hello) queue(s, format("hello", "{}"), settings_.split);
  return s;
}

void EventHub::unsubscribe(const std::shared_ptr<Stream>& s) {
  std::lock_guard<std::mutex> l(mu_);
  streams_.remove(s);
}

// Call with mu_ held. Name "x" and data "a\nb" give "event: x\ndata: a\ndata: b\n\n" in the
// default settings; the blank line ends the event.
std::string EventHub::format(const std::string& name, const std::string& data) {
  const char* nl = settings_.crlf ? "\r\n" : "\n";
  std::string out;
  if (settings_.extras) out += ": event " + std::to_string(next_id_) + nl;
  out += "event: " + name + nl;
  if (settings_.extras) out += "id: " + std::to_string(next_id_) + nl + "retry: 3000" + nl;
  ++next_id_;
  size_t from = 0;
  for (;;) {  // one "data:" line per line of the data
    size_t end = data.find('\n', from);
    // On the last line `end` is npos, and substr cuts the huge length down to what is left.
    out += "data: " + data.substr(from, end - from) + nl;
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return out + nl;
}

void EventHub::queue(std::shared_ptr<Stream> s, const std::string& text, size_t split) {
  std::lock_guard<std::mutex> l(s->mu_);
  if (s->closed_) return;
  // Ten bytes with a split of 4 become pieces of 4, 4 and 2. A split of 0 steps over the whole
  // text at once.
  for (size_t i = 0; i < text.size(); i += split == 0 ? text.size() : split) {
    s->queue_.push_back(text.substr(i, split == 0 ? std::string::npos : split));
  }
  s->cv_.notify_all();
}

size_t EventHub::publish(const std::string& name, const std::string& data) {
  std::lock_guard<std::mutex> l(mu_);
  std::string text = format(name, data);
  for (auto& s : streams_) queue(s, text, settings_.split);
  return streams_.size();
}

size_t EventHub::publish_raw(const std::string& text) {
  std::lock_guard<std::mutex> l(mu_);
  for (auto& s : streams_) queue(s, text, settings_.split);
  return streams_.size();
}

size_t EventHub::close_all() {
  std::lock_guard<std::mutex> l(mu_);
  for (auto& s : streams_) {
    std::lock_guard<std::mutex> sl(s->mu_);
    s->closed_ = true;
    s->cv_.notify_all();
  }
  size_t n = streams_.size();
  // The streams leave the list at once, but a reader holding its shared_ptr can still empty the
  // queue.
  streams_.clear();
  return n;
}

size_t EventHub::open_streams() const {
  std::lock_guard<std::mutex> l(mu_);
  return streams_.size();
}

EventSettings EventHub::settings() const {
  std::lock_guard<std::mutex> l(mu_);
  return settings_;
}

void EventHub::set_settings(const EventSettings& s) {
  std::lock_guard<std::mutex> l(mu_);
  settings_ = s;
}

void EventHub::clear() {
  close_all();
  set_settings(EventSettings{});
}

}  // namespace zorv::testserver
