#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace wf::bench {

// A TCP relay on a free loopback port to a server on another, holding every chunk for a fixed
// delay in each direction, so that a round trip costs twice the delay while the bytes still
// stream. It counts the round trips a session waits for: one for each connection (the server
// is reached a delay late, as a real handshake would cost) and one for each turn of the
// dialogue: the client sending again after bytes of the server reached it since it last sent,
// with nothing the server sent still on the line. A client that pipelines a thousand commands
// in one write makes one turn, and so does one that keeps a window of them filled.
class DelayLine {
 public:
  DelayLine(int serverPort, int delayMilliseconds);
  ~DelayLine();
  DelayLine(const DelayLine&) = delete;
  DelayLine& operator=(const DelayLine&) = delete;

  bool Running() const { return listener_ >= 0; }
  int Port() const { return port_; }
  // Connections and turns since the last Reset.
  long long Connections() const { return connections_; }
  long long Turns() const { return turns_; }
  long long RoundTrips() const { return connections_ + turns_; }
  void Reset() {
    connections_ = 0;
    turns_ = 0;
  }

 private:
  struct Connection;
  void Accept();
  void Reap(bool all);

  int serverPort_;
  int delayMilliseconds_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<long long> connections_{0};
  std::atomic<long long> turns_{0};
  std::mutex mutex_;
  std::list<std::unique_ptr<Connection>> open_;
  std::thread acceptor_;
};

}  // namespace wf::bench
