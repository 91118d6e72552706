// One pipelined connection to one server, on one event loop: the client
// core of the network kinds. A store keeps a Lane per loop that calls it
// (platform/loops.h), so a call, its reply and its completion stay on the
// thread that made the call: no lock, no wake-up, no hand-over between
// threads. Every member is called on the lane's loop thread only.
//
// What the lane owns, for any protocol:
// - the queue: Submit appends a call's encoded command; the commands
//   queued in one turn of the loop go out together in one write, ended by
//   the batch check, once the previous write is done;
// - in-order completion: replies are matched to calls by order alone; a
//   call's reply is read and held until the check after it has come back
//   as sent, and only then is the call answered (no answer is made from a
//   reply that may be another call's);
// - deadlines: a call may carry one (past it, a call still queued fails,
//   when the protocol says so, and a call written and unanswered breaks
//   the connection); a connection may have a stall bound (calls in flight
//   and no byte read for that long breaks it); a dial has the connect
//   timeout, and each greeting exchange the protocol's bound;
// - reconnect: with no connection, the calls queued share one dial (and the
//   protocol's greeting); should it fail, those calls get the failure and
//   calls queued later try again;
// - a broken connection (I/O failure, a reply that cannot be its call's, a
//   check that comes back wrong, a deadline) fails every call written on it
//   and not answered, each with the protocol's text for where it stood (the
//   call whose reply was being read, the ones read before it and not
//   checked, the ones behind it); calls not written yet go out on a new
//   connection;
// - Close: every call held and every later one fails with the given error.
//
// What the protocol brings (the Codec, a class with these members):
//   using Call = ...;               a movable call, with fields
//                                   Clock::time_point deadline, bool check
//                                   and size_t len (set by the lane)
//   void Reset();                   a new connection: a fresh reader
//   Error Feed(std::string_view);   bytes read: the stream's own bound
//   Parsed ReadReply(Call&, Error*);  the next reply, for this call; kFatal:
//                                   it cannot be this call's
//   void AppendCheck(std::string*, Call*);  the batch check's command and call
//   Parsed ReadCheck(Call& check, std::deque<Call>& inflight, size_t held,
//                    Error*);       the check's reply, after held replies
//   void Answer(Call&, Error);      tells the caller (err: from its reply)
//   Error Broken(Stand, const Error&);  a broken connection's call error
//   bool Greet(std::string*);       the next greeting command; false: none
//   Greeting ReadGreeting(bool closed, Error*);  its reply (closed: the
//                                   server closed the connection on it)
//   Clock::duration GreetingBound(); Error GreetingLate();
//   Error Late(const Call&);        a written call past its deadline
//   Error Stalled();                past the stall bound
//   Error LateQueued(const Call&);  a queued call past its deadline
//   Error PeerClosed();             the server closed the connection
//   bool Extra(Error*);             a reply (or bytes) no call asked for
//   Error DialError(const Error& why);  a failed dial's error
//   void Opened(int fd);            socket options, once connected
//   void Connected(); void Lost();  a connection opened (greeted), and one
//                                   made (greeting or open) dropped or lost
//   static constexpr: connectTimeout, stallBound (zero: none),
//                     queuedDeadlines (a queued call past its deadline fails)
//
// The codec is the lane's own and is touched on the lane's thread only.
// Completions run on the lane's thread with no lock held: they may call the
// store again (asynchronously), but must not destroy it.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loops.h"
#include "platform/text.h"
#include "storage/errors.h"

namespace storage::pipeline {

using Clock = std::chrono::steady_clock;
inline constexpr Clock::time_point kNever = Clock::time_point::max();

// How far a reader got: a whole reply, not yet, or bytes that cannot be it.
enum class Parsed { kMore, kDone, kFatal };
// Where a call stood when its connection broke (see above).
enum class Stand { kRead, kBefore, kBehind };
// A greeting reply: read and fine, not complete, fatal, or "dial again".
enum class Greeting { kMore, kDone, kFatal, kRedial };

template <class Codec>
class Lane : public platform::Loop::Resident, public std::enable_shared_from_this<Lane<Codec>> {
 public:
  using Call = typename Codec::Call;

  // A lane to host:port on loop, not connected yet.
  Lane(platform::Loop& loop, std::string host, std::string port, Codec codec)
      : loop_(loop.shared_from_this()),
        host_(std::move(host)),
        port_(std::move(port)),
        codec_(std::move(codec)),
        timer_(std::in_place, loop.context()),
        resolver_(std::in_place, loop.context()) {}

  // Queues call with its command, which encode(std::string*) appends to
  // the queued bytes; answers it at once with the close error when the
  // lane is closed.
  template <class Encode>
  void Submit(const Encode& encode, Call call) {
    if (closed_) {
      codec_.Answer(call, closeErr_);
      return;
    }
    const size_t at = queuedBytes_.size();
    encode(&queuedBytes_);
    call.len = queuedBytes_.size() - at;
    if (call.deadline != kNever) armAt(call.deadline);
    queued_.push_back(std::move(call));
    if (!flushPosted_) {
      flushPosted_ = true;
      boost::asio::post(loop_->context(), [self = this->shared_from_this()] {
        self->flushPosted_ = false;
        self->flush();
      });
    }
  }

  // Drops the current connection now (its calls fail with why) and dials
  // a new one; done gets the dial's outcome.
  void Reconnect(const Error& why, std::function<void(Error)> done) {
    if (closed_ || ended_) {
      done(closeErr_);
      return;
    }
    if (state_ != State::kNone) breakConn(why);
    connectDone_ = std::move(done);
    dial();
  }

  // Ends the lane for good: every call held and every later one fails with
  // err (see above).
  void Close(const Error& err) {
    if (closed_) return;
    closed_ = true;
    closeErr_ = err;
    dropSocket();
    std::deque<Call> calls;
    calls.swap(inflight_);
    for (Call& c : queued_) calls.push_back(std::move(c));
    queued_.clear();
    queuedBytes_.clear();
    held_ = 0;
    for (Call& c : calls)
      if (!c.check) codec_.Answer(c, err);
    if (connectDone_) std::exchange(connectDone_, nullptr)(err);
  }

  // Close, and let go of the loop's sockets and timers.
  void Shutdown(const Error& err) {
    Close(err);
    timer_.reset();
    resolver_.reset();
  }

  // The loop ends: the lane lets go of its socket and timer, and keeps the
  // calls it has not answered (no reply can reach them now) until Close
  // answers them. So a call still inside the store when the service's loops
  // stop stays inside it, as a call to a server that stopped answering
  // does.
  void LoopEnded() override {
    ended_ = true;
    ++gen_;
    if (sock_) {
      error_code ec;
      sock_->close(ec);
      sock_.reset();
    }
    timer_.reset();
    resolver_.reset();
    state_ = State::kNone;
    writing_ = false;
  }

  platform::Loop& loop() const { return *loop_; }

 private:
  enum class State { kNone, kDialing, kGreeting, kOpen };
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;

  // A system error in the system's words, as the stores' other errors.
  static Error ioError(const error_code& ec) {
    if (ec.category() == boost::system::system_category()) return Error::New(platform::SysErrorText(ec.value()));
    return Error::New(ec.message());
  }

  void dropSocket() {
    if ((state_ == State::kOpen || state_ == State::kGreeting) && !closed_ && !redialing_) codec_.Lost();
    if (sock_) {
      error_code ec;
      sock_->close(ec);
      sock_.reset();
    }
    if (resolver_) resolver_->cancel();
    ++gen_;
    state_ = State::kNone;
    out_.clear();
    writing_ = false;
  }

  // The calls queued go out: on the connection, or after a dial.
  void flush() {
    if (closed_ || ended_ || queued_.empty()) return;
    if (state_ == State::kNone) {
      dial();
      return;
    }
    if (state_ != State::kOpen || writing_) return;
    if (inflight_.empty()) {
      progress_ = Clock::now();
      if (Codec::stallBound.count() > 0) armAt(progress_ + Codec::stallBound);
    }
    for (Call& c : queued_) {
      if (c.deadline != kNever) {
        ++timed_;
        armAt(c.deadline);
      }
      inflight_.push_back(std::move(c));
    }
    queued_.clear();
    out_.swap(queuedBytes_);
    queuedBytes_.clear();
    Call check;
    codec_.AppendCheck(&out_, &check);
    check.check = true;
    inflight_.push_back(std::move(check));
    write();
  }

  void write() {
    writing_ = true;
    boost::asio::async_write(*sock_, boost::asio::buffer(out_),
                             [self = this->shared_from_this(), gen = gen_](const error_code& ec, size_t) {
                               if (self->closed_ || gen != self->gen_) return;
                               self->written(ec);
                             });
  }

  void written(const error_code& ec) {
    writing_ = false;
    out_.clear();
    if (ec) {
      breakConn(ioError(ec));
      return;
    }
    if (state_ == State::kGreeting) return;
    flush();
  }

  void dial() {
    dropSocket();
    state_ = State::kDialing;
    dialFor_ = queued_.size();
    dialDeadline_ = Clock::now() + Codec::connectTimeout;
    armAt(dialDeadline_);
    // A numeric address needs no lookup; a name is looked up by Asio's
    // resolver, off the loop's thread.
    error_code nec;
    auto numeric = resolver_->resolve(host_, port_, tcp::resolver::numeric_host | tcp::resolver::numeric_service, nec);
    if (!nec) {
      resolved(nec, std::move(numeric));
      return;
    }
    resolver_->async_resolve(
        host_, port_, [self = this->shared_from_this(), gen = gen_](const error_code& ec, tcp::resolver::results_type r) {
          if (self->closed_ || gen != self->gen_) return;
          self->resolved(ec, std::move(r));
        });
  }

  void resolved(const error_code& ec, tcp::resolver::results_type results) {
    if (ec) {
      dialFailed(codec_.DialError(ioError(ec)));
      return;
    }
    sock_.emplace(loop_->context());
    boost::asio::async_connect(*sock_, results,
                               [self = this->shared_from_this(), gen = gen_](const error_code& ec, const tcp::endpoint&) {
                                 if (self->closed_ || gen != self->gen_) return;
                                 self->connected(ec);
                               });
  }

  void connected(const error_code& ec) {
    if (ec) {
      dialFailed(codec_.DialError(ioError(ec)));
      return;
    }
    codec_.Opened(sock_->native_handle());
    codec_.Reset();
    state_ = State::kGreeting;
    read();
    greet();
  }

  // Sends the next greeting command, or opens the connection for calls.
  void greet() {
    std::string cmd;
    if (codec_.Greet(&cmd)) {
      greetDeadline_ = Clock::now() + codec_.GreetingBound();
      armAt(greetDeadline_);
      out_ = std::move(cmd);
      write();
      return;
    }
    state_ = State::kOpen;
    codec_.Connected();
    progress_ = Clock::now();
    if (connectDone_) std::exchange(connectDone_, nullptr)(Error());
    flush();
  }

  // The dial failed: the calls it was made for get err; those queued after
  // them try again.
  void dialFailed(const Error& err) {
    dropSocket();
    std::vector<Call> failed;
    const size_t n = std::min(dialFor_, queued_.size());
    for (size_t i = 0; i < n; ++i) failed.push_back(std::move(queued_[i]));
    queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(n));
    queuedBytes_.erase(0, commandBytes(failed));
    for (Call& c : failed) codec_.Answer(c, err);
    if (connectDone_) std::exchange(connectDone_, nullptr)(err);
    if (!closed_ && !queued_.empty()) flush();
  }

  static size_t commandBytes(const std::vector<Call>& calls) {
    size_t n = 0;
    for (const Call& c : calls) n += c.len;
    return n;
  }

  void read() {
    sock_->async_read_some(boost::asio::buffer(buf_),
                           [self = this->shared_from_this(), gen = gen_](const error_code& ec, size_t n) {
                             if (self->closed_ || gen != self->gen_) return;
                             self->readDone(ec, n);
                           });
  }

  void readDone(const error_code& ec, size_t n) {
    const uint64_t gen = gen_;
    if (ec) {
      const bool closedByPeer = ec == boost::asio::error::eof;
      const Error err = closedByPeer ? codec_.PeerClosed() : ioError(ec);
      if (state_ == State::kGreeting) {
        if (closedByPeer) {
          greeted(true, err);
        } else {
          dialFailed(err);
        }
        return;
      }
      breakConn(err);  // with nothing in flight this costs no call
      if (!queued_.empty()) flush();
      return;
    }
    progress_ = Clock::now();
    if (Error err = codec_.Feed(std::string_view(buf_, n))) {
      if (state_ == State::kGreeting) {
        dialFailed(err);
      } else {
        breakConn(err);
        flush();
      }
      return;
    }
    if (state_ == State::kGreeting) {
      greeted(false, Error());
    } else if (!replies()) {
      flush();
      return;
    }
    if (closed_ || gen != gen_) return;
    read();
  }

  // A greeting reply (or the close of the connection on it).
  void greeted(bool closedOn, const Error& closeErr) {
    Error err;
    switch (codec_.ReadGreeting(closedOn, &err)) {
      case Greeting::kMore:
        if (closedOn) dialFailed(closeErr);
        return;
      case Greeting::kFatal:
        dialFailed(err);
        return;
      case Greeting::kRedial: {
        const size_t n = dialFor_;
        auto done = std::move(connectDone_);
        redialing_ = true;  // the same attempt: no connection was lost
        dial();
        redialing_ = false;
        dialFor_ = n;
        connectDone_ = std::move(done);
        return;
      }
      case Greeting::kDone:
        greet();
        return;
    }
  }

  // Reads the replies that have come; false when the connection broke.
  bool replies() {
    while (held_ < inflight_.size()) {
      Call& c = inflight_[held_];
      Error err;
      if (!c.check) {
        Parsed r = codec_.ReadReply(c, &err);
        if (r == Parsed::kMore) return true;
        if (r == Parsed::kFatal) {
          breakConn(err);
          return false;
        }
        ++held_;
        continue;
      }
      Parsed r = codec_.ReadCheck(c, inflight_, held_, &err);
      if (r == Parsed::kMore) return true;
      if (r == Parsed::kFatal) {
        breakConn(err);
        return false;
      }
      // The batch is confirmed: answered in order, from a list of its own,
      // as a completion may queue more calls.
      done_.clear();
      for (size_t i = 0; i <= held_; ++i) {
        if (inflight_.front().deadline != kNever) --timed_;
        done_.push_back(std::move(inflight_.front()));
        inflight_.pop_front();
      }
      held_ = 0;
      std::vector<Call> batch;
      batch.swap(done_);
      for (Call& d : batch)
        if (!d.check) codec_.Answer(d, Error());
      if (closed_) return false;
      batch.clear();
      if (done_.capacity() < batch.capacity()) done_.swap(batch);
    }
    Error extra;
    if (codec_.Extra(&extra)) {
      breakConn(extra);
      return false;
    }
    return true;
  }

  // Queued calls past their deadline leave the queue, with their commands.
  void failLateQueued(Clock::time_point now) {
    std::vector<Call> kept, late;
    std::string keptBytes;
    size_t off = 0, keptDial = 0;
    for (size_t i = 0; i < queued_.size(); ++i) {
      Call& c = queued_[i];
      if (c.deadline <= now) {
        late.push_back(std::move(c));
      } else {
        keptBytes.append(queuedBytes_, off, c.len);
        if (i < dialFor_) ++keptDial;
        kept.push_back(std::move(c));
      }
      off += c.len;
    }
    if (late.empty()) return;
    queued_.swap(kept);
    queuedBytes_.swap(keptBytes);
    dialFor_ = keptDial;
    for (Call& c : late) codec_.Answer(c, codec_.LateQueued(c));
  }

  // Fails the calls written on the connection and drops it (see above).
  void breakConn(const Error& err) {
    dropSocket();
    std::deque<Call> calls;
    calls.swap(inflight_);
    const size_t at = held_ < calls.size() && !calls[held_].check ? held_ : 0;
    held_ = 0;
    timed_ = 0;
    Error before, behind;
    for (size_t i = 0; i < calls.size(); ++i) {
      Call& c = calls[i];
      if (c.check) continue;
      if (i == at) {
        codec_.Answer(c, err);
      } else if (i < at) {
        if (!before) before = codec_.Broken(Stand::kBefore, err);
        codec_.Answer(c, before);
      } else {
        if (!behind) behind = codec_.Broken(Stand::kBehind, err);
        codec_.Answer(c, behind);
      }
    }
  }

  // Arms the lane's one timer for t, unless it is armed for t or sooner.
  void armAt(Clock::time_point t) {
    if (!timer_ || (timerArmed_ && timerAt_ <= t)) return;
    timerArmed_ = true;
    timerAt_ = t;
    timer_->expires_at(t);
    timer_->async_wait([self = this->shared_from_this(), seq = ++timerSeq_](const error_code&) {
      if (self->closed_ || seq != self->timerSeq_) return;
      self->timerArmed_ = false;
      self->due();
    });
  }

  // The timer fired: ends what is past its deadline, then re-arms for the
  // next one.
  void due() {
    const Clock::time_point now = Clock::now();
    if (state_ == State::kDialing && now >= dialDeadline_) {
      dialFailed(codec_.DialError(Error::New(platform::SysErrorText(ETIMEDOUT))));
    } else if (state_ == State::kGreeting && now >= greetDeadline_) {
      dialFailed(codec_.GreetingLate());
    }
    if (closed_) return;
    if (timed_) {
      for (const Call& c : inflight_) {
        if (c.deadline <= now) {
          breakConn(codec_.Late(c));
          flush();
          break;
        }
      }
    }
    if (closed_) return;
    if (Codec::stallBound.count() > 0 && state_ == State::kOpen && !inflight_.empty() &&
        now >= progress_ + Codec::stallBound) {
      breakConn(codec_.Stalled());
      flush();
    }
    if (closed_) return;
    if (Codec::queuedDeadlines) failLateQueued(now);
    if (closed_) return;
    Clock::time_point next = kNever;
    if (state_ == State::kDialing) next = std::min(next, dialDeadline_);
    if (state_ == State::kGreeting) next = std::min(next, greetDeadline_);
    if (timed_)
      for (const Call& c : inflight_) next = std::min(next, c.deadline);
    if (Codec::queuedDeadlines)
      for (const Call& c : queued_) next = std::min(next, c.deadline);
    if (Codec::stallBound.count() > 0 && state_ == State::kOpen && !inflight_.empty())
      next = std::min(next, progress_ + Codec::stallBound);
    if (next != kNever) armAt(next);
  }

  const std::shared_ptr<platform::Loop> loop_;
  const std::string host_, port_;
  Codec codec_;
  std::optional<boost::asio::steady_timer> timer_;
  std::optional<tcp::resolver> resolver_;
  std::optional<tcp::socket> sock_;
  State state_ = State::kNone;
  uint64_t gen_ = 0;  // the connection a handler was started for
  bool closed_ = false;
  bool ended_ = false;      // the loop has ended (LoopEnded)
  bool redialing_ = false;  // a greeting asked for a new connection
  Error closeErr_;
  bool flushPosted_ = false;
  bool writing_ = false;
  std::vector<Call> queued_;  // not written yet, oldest first
  std::string queuedBytes_;   // their commands
  size_t dialFor_ = 0;        // of queued_, the first ones, whose dial is under way
  std::deque<Call> inflight_;  // written, oldest first, each batch ending in its check
  size_t held_ = 0;            // of them, the first ones, read and waiting for their check
  size_t timed_ = 0;           // of them, calls with a deadline
  std::vector<Call> done_;
  std::string out_;  // being written
  char buf_[64 * 1024];
  std::function<void(Error)> connectDone_;  // Reconnect's caller
  Clock::time_point progress_{};  // the last byte read, or calls in flight after none
  Clock::time_point dialDeadline_ = kNever, greetDeadline_ = kNever;
  bool timerArmed_ = false;
  Clock::time_point timerAt_ = kNever;
  uint64_t timerSeq_ = 0;
};

}  // namespace storage::pipeline
