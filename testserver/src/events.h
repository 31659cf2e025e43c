// The server's event stream: every open stream is a subscriber with its own queue of
// text to send. Events are published to every open stream; how they are written (line
// ends, extra lines, pieces) follows the settings at the time of publishing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zorv::testserver {

struct EventSettings {
  bool hello = true;    // greet every new stream with "hello"
  bool crlf = false;    // end lines with "\r\n"
  bool extras = false;  // add a comment, an "id:" and a "retry:" line to every event
  size_t split = 0;     // write events in pieces of this many bytes (0: whole)
};

class EventHub {
 public:
  class Stream {
   public:
    // The next piece to write, waiting at most `wait`; none when nothing came. `closed`
    // tells once the stream is to end (after its queue is written).
    std::optional<std::string> next(std::chrono::milliseconds wait, bool& closed);

   private:
    friend class EventHub;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> queue_;
    bool closed_ = false;
  };

  std::shared_ptr<Stream> subscribe();
  void unsubscribe(const std::shared_ptr<Stream>& s);

  // Formats an event by the settings and queues it on every open stream; gives how many.
  size_t publish(const std::string& name, const std::string& data);
  // Queues text as it is, on every open stream.
  size_t publish_raw(const std::string& text);
  // Ends every open stream once its queue is written; gives how many.
  size_t close_all();
  size_t open_streams() const;

  EventSettings settings() const;
  void set_settings(const EventSettings& s);
  void clear();  // default settings; open streams are ended

 private:
  std::string format(const std::string& name, const std::string& data);
  void queue(std::shared_ptr<Stream> s, const std::string& text, size_t split);

  mutable std::mutex mu_;
  std::list<std::shared_ptr<Stream>> streams_;
  EventSettings settings_;
  uint64_t next_id_ = 1;
};

}  // namespace zorv::testserver
