// A listener over one Inbox slot of its controller: at a poll it hands every
// queued sample, oldest first, to on_message.
#pragma once

#include <boost/python/object_fwd.hpp>

#include "controllers/inbound.hpp"
#include "listeners/base_listener.hpp"

template <class T>
class InboxListener : public BaseListener {
  public:
    InboxListener(BaseController* ctrl_ptr, inbound::Inbox<T>& source,
                  const boost::python::object& callback, int req_num_params,
                  bool create_callback = true)
        : BaseListener(ctrl_ptr, callback, req_num_params, create_callback), _source(source) {}

    void check() override {
        // Read before popping: a sample stored meanwhile changes it again.
        const inbound::Seq seq = _source.seq();
        if (seq == _seen) return;
        _seen = seq;
        typename inbound::Inbox<T>::Ptr sample;
        try {
            // Taken before the callable runs: one that raises loses only its
            // own sample, and the rest wait for the next poll.
            while (_source.pop(sample)) on_message(sample);
        } catch (...) {
            _seen = 0;  // no stored count is 0: the next poll looks again
            throw;
        }
    }

  protected:
    virtual void on_message(const typename inbound::Inbox<T>::Ptr& sample) = 0;

    inbound::Inbox<T>& _source;  // a member of the controller that owns this listener

  private:
    inbound::Seq _seen = 0;
};
