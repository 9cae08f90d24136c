// What a controller keeps of the samples it receives. A subscriber callback
// stores into a slot on a Fast DDS thread, under the mutex the slot was given;
// listeners and controller methods read it on the polling Python thread.
//
// Every slot counts the samples it stored. A reader remembers the count it
// handled last: comparing it needs no lock, so an idle poll costs one atomic
// load, and a burst of samples between two polls is one change.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>

namespace inbound {

typedef uint64_t Seq;

class Slot {
  public:
    explicit Slot(boost::mutex& mutex) : _mutex(mutex) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    boost::mutex& mutex() const { return _mutex; }
    // Samples stored so far; 0 before the first. Read without the mutex.
    Seq seq() const { return _seq.load(std::memory_order_acquire); }

  protected:
    ~Slot() = default;
    // With the mutex held, after the sample is in place.
    void bump() { _seq.fetch_add(1, std::memory_order_release); }

  private:
    boost::mutex& _mutex;
    std::atomic<Seq> _seq{0};
};

// The latest sample of one stream.
template <class T>
class Latest : public Slot {
  public:
    typedef T value_type;
    typedef boost::shared_ptr<T> Ptr;
    typedef boost::function<void(const T&)> FirstHook;

    using Slot::Slot;

    // Runs under the mutex with the first sample only, for what later samples
    // must not change. Set it before the subscriber opens.
    void on_first(FirstHook hook) { _on_first = std::move(hook); }

    // Mutex held. Returns the sample it replaced, for the caller to release
    // after unlocking.
    Ptr put_locked(Ptr sample) {
        if (seq() == 0 && _on_first) _on_first(*sample);
        _sample.swap(sample);
        bump();
        return sample;
    }

    // The latest sample, or empty.
    Ptr get() const {
        boost::mutex::scoped_lock lock(mutex());
        return _sample;
    }

    // The latest sample, or empty, and the count it belongs to, read as one pair.
    Ptr get(Seq& count) const {
        boost::mutex::scoped_lock lock(mutex());
        count = seq();
        return _sample;
    }

    // Mutex held.
    const Ptr& get_locked() const { return _sample; }

    // The latest sample when something arrived after `handled`, which then
    // moves on; empty otherwise (or when the slot was cleared since).
    Ptr newer_than(Seq& handled) const {
        if (seq() == handled) return Ptr();
        boost::mutex::scoped_lock lock(mutex());
        handled = seq();
        return _sample;
    }

    // Forgets the sample (a stream switched off); counts as a change. Returns
    // the count that includes it, read under the same lock.
    Seq clear() {
        Ptr dropped;
        boost::mutex::scoped_lock lock(mutex());
        dropped = clear_locked();
        return seq();
    }

    // Mutex held. As clear(); returns the sample for the caller to release
    // after unlocking.
    Ptr clear_locked() {
        Ptr dropped;
        dropped.swap(_sample);
        bump();
        return dropped;
    }

  private:
    Ptr _sample;
    FirstHook _on_first;
};

// A Latest whose owner can hold back what arrives while it sends something
// that those samples must come after: they are stored when the hold ends, the
// last one counting.
template <class T>
class HoldableLatest : public Latest<T> {
  public:
    typedef typename Latest<T>::Ptr Ptr;

    using Latest<T>::Latest;

    // Mutex held.
    Ptr put_locked(Ptr sample) {
        if (!_held) return Latest<T>::put_locked(std::move(sample));
        _pending.swap(sample);
        return sample;
    }

    // Mutex held.
    void hold_locked() { _held = true; }

    void release() {
        Ptr replaced;  // freed after the unlock
        boost::mutex::scoped_lock lock(this->mutex());
        _held = false;
        if (_pending) replaced = Latest<T>::put_locked(std::move(_pending));
    }

  private:
    bool _held = false;
    Ptr _pending;
};

// The latest sample of each key (an arm's name) of one stream.
template <class T>
class LatestByKey : public Slot {
  public:
    typedef T value_type;
    typedef boost::shared_ptr<T> Ptr;
    typedef std::map<std::string, Ptr> Map;
    typedef boost::function<std::string(const T&)> KeyOf;

    LatestByKey(boost::mutex& mutex, KeyOf key_of) : Slot(mutex), _key_of(std::move(key_of)) {}

    Ptr put_locked(Ptr sample) {
        _latest[_key_of(*sample)].swap(sample);
        bump();
        return sample;
    }

    // A copy of the map (shared samples) when something arrived after
    // `handled`; false, `out` untouched, otherwise.
    bool newer_than(Seq& handled, Map& out) const {
        if (seq() == handled) return false;
        boost::mutex::scoped_lock lock(mutex());
        handled = seq();
        out = _latest;
        return true;
    }

  private:
    KeyOf _key_of;
    Map _latest;
};

// Every sample, oldest first, up to a capacity. A sample that finds the queue
// full is dropped and counted, so that the controller can report a burst once.
template <class T>
class Inbox : public Slot {
  public:
    typedef T value_type;
    typedef boost::shared_ptr<T> Ptr;

    Inbox(boost::mutex& mutex, std::size_t capacity) : Slot(mutex), _capacity(capacity) {}

    // Mutex held. Returns the sample when it was dropped.
    Ptr put_locked(Ptr sample) {
        if (_queue.size() >= _capacity) {
            ++_dropped;
            return sample;
        }
        _queue.push_back(std::move(sample));
        bump();
        return Ptr();
    }

    // The oldest sample, removed; false when the queue is empty.
    bool pop(Ptr& out) {
        boost::mutex::scoped_lock lock(mutex());
        if (_queue.empty()) return false;
        out = std::move(_queue.front());
        _queue.pop_front();
        return true;
    }

    std::size_t size() const {
        boost::mutex::scoped_lock lock(mutex());
        return _queue.size();
    }

    std::size_t capacity() const { return _capacity; }

    // Samples dropped since take_dropped last ran, left counted.
    uint64_t dropped() const {
        boost::mutex::scoped_lock lock(mutex());
        return _dropped;
    }

    // Samples dropped since the last call.
    uint64_t take_dropped() {
        boost::mutex::scoped_lock lock(mutex());
        return std::exchange(_dropped, 0);
    }

  private:
    const std::size_t _capacity;
    std::deque<Ptr> _queue;
    uint64_t _dropped = 0;
};

// Admission of a stream's samples: a controller that is not ready may have to
// drop what arrives before its constructor ends.
enum class Gate { open, when_ready };

}  // namespace inbound
