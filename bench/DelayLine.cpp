#include "bench/DelayLine.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/Sockets.h"

namespace wf::bench {
namespace {

using Clock = std::chrono::steady_clock;

void NoDelay(int socket) {
  int one = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool SendAll(int socket, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t sent = ::send(socket, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

// One direction of a connection: a reader that stamps each chunk with the time it may go on,
// and a writer that sends it then, so that chunks behind it are not held longer.
struct Pump {
  struct Chunk {
    Clock::time_point due;
    std::string data;
    bool end = false;
  };
  int from = -1;
  int to = -1;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Chunk> queue;

  void Push(Chunk chunk) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(chunk));
    }
    ready.notify_one();
  }
  Chunk Pop() {
    std::unique_lock lock(mutex);
    ready.wait(lock, [this] { return !queue.empty(); });
    Chunk chunk = std::move(queue.front());
    queue.pop_front();
    return chunk;
  }
};

struct DelayLine::Connection {
  int client = -1;
  std::atomic<int> server{-1};
  std::atomic<bool> done{false};
  // What the turns are counted by: chunks of the server read and not yet handed on, whether one
  // is being handed on now, and whether bytes of the server reached the client since it sent.
  std::mutex state;
  int serverQueued = 0;
  bool delivering = false;
  bool serverSpoke = false;
  Pump up;    // client to server
  Pump down;  // server to client
  std::thread main;

  void Cut() {
    ::shutdown(client, SHUT_RDWR);
    if (server >= 0) ::shutdown(server, SHUT_RDWR);
  }

  // turns: counted on the client's side, null on the server's.
  void Read(Pump& pump, std::chrono::milliseconds delay, std::atomic<long long>* turns) {
    std::string buffer(65536, '\0');
    while (true) {
      const ssize_t got = ::recv(pump.from, buffer.data(), buffer.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      {
        std::lock_guard lock(state);
        if (!turns) {
          ++serverQueued;
        } else {
          // A turn: the client had everything the server sent so far (the chunk being handed
          // on counts as had), and something new since it last sent. Sending while answers
          // are still on the line is pipelining, not waiting.
          const bool spoke = serverSpoke || delivering;
          if (spoke && serverQueued - (delivering ? 1 : 0) == 0) ++*turns;
          serverSpoke = false;
        }
      }
      pump.Push({Clock::now() + delay, buffer.substr(0, static_cast<size_t>(got))});
    }
    pump.Push({Clock::now() + delay, {}, true});
  }

  void Write(Pump& pump, bool toClient) {
    bool failed = false;
    while (true) {
      Pump::Chunk chunk = pump.Pop();
      std::this_thread::sleep_until(chunk.due);  // the delay itself, not a wait on a condition
      if (chunk.end) {
        ::shutdown(pump.to, SHUT_WR);
        return;
      }
      if (toClient) {
        std::lock_guard lock(state);
        delivering = true;
      }
      const bool sent = !failed && SendAll(pump.to, chunk.data);
      if (toClient) {
        std::lock_guard lock(state);
        delivering = false;
        --serverQueued;
        serverSpoke = serverSpoke || sent;
      }
      if (!sent && !failed) {
        failed = true;
        Cut();  // the reader then ends and sends the end marker
      }
    }
  }

  void Run(int serverPort, std::chrono::milliseconds delay, std::atomic<long long>& turns) {
    std::this_thread::sleep_for(delay);  // the handshake's way to the server
    server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(serverPort);
    if (server >= 0 &&
        ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      NoDelay(server);
      up.from = client;
      up.to = server;
      down.from = server;
      down.to = client;
      std::thread upReader([&] { Read(up, delay, &turns); });
      std::thread downReader([&] { Read(down, delay, nullptr); });
      std::thread downWriter([&] { Write(down, true); });
      Write(up, false);
      downWriter.join();
      upReader.join();
      downReader.join();
    }
    ::close(client);
    if (server >= 0) ::close(server);
    done = true;
  }
};

DelayLine::DelayLine(int serverPort, int delayMilliseconds)
    : serverPort_(serverPort), delayMilliseconds_(delayMilliseconds) {
  const int listener = ListenOnLoopback(port_);
  if (listener < 0) return;
  listener_ = listener;
  acceptor_ = std::thread([this] { Accept(); });
}

DelayLine::~DelayLine() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ >= 0) ::close(listener_);
  {
    std::lock_guard lock(mutex_);
    for (auto& connection : open_) connection->Cut();
  }
  Reap(true);
}

void DelayLine::Accept() {
  while (!stop_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;  // 50 ms: how soon a stop is seen
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    NoDelay(client);
    ++connections_;
    Reap(false);
    auto connection = std::make_unique<Connection>();
    connection->client = client;
    Connection* started = connection.get();
    {
      std::lock_guard lock(mutex_);
      open_.push_back(std::move(connection));
    }
    started->main = std::thread([this, started] {
      started->Run(serverPort_, std::chrono::milliseconds(delayMilliseconds_), turns_);
    });
  }
}

void DelayLine::Reap(bool all) {
  std::list<std::unique_ptr<Connection>> ended;
  {
    std::lock_guard lock(mutex_);
    for (auto it = open_.begin(); it != open_.end();) {
      if (all || (*it)->done) {
        ended.push_back(std::move(*it));
        it = open_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& connection : ended)
    if (connection->main.joinable()) connection->main.join();
}

}  // namespace wf::bench
