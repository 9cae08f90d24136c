// A listener over one Latest slot of its controller: at a poll it runs once
// when the slot changed since the sample it handled, with the newest sample,
// however many arrived in between.
#pragma once

#include <boost/python/object_fwd.hpp>

#include "controllers/inbound.hpp"
#include "listeners/base_listener.hpp"

template <class T>
class LatestListener : public BaseListener {
  public:
    // A new listener handles a sample that is already there at its first poll.
    LatestListener(BaseController* ctrl_ptr, const inbound::Latest<T>& source,
                   const boost::python::object& callback, int req_num_params)
        : BaseListener(ctrl_ptr, callback, req_num_params, true), _source(source) {}

    void check() override {
        const typename inbound::Latest<T>::Ptr sample = _source.newer_than(_handled);
        // Counted as handled before the callable runs: one that raises does not
        // get the same sample again, and one that deletes this listener or its
        // controller finds nothing left to do here.
        if (sample) on_sample(sample);
    }

  protected:
    // The sample stays alive for the call even if the slot moves on meanwhile.
    virtual void on_sample(const typename inbound::Latest<T>::Ptr& sample) = 0;

    const inbound::Latest<T>& _source;  // a member of the controller that owns this listener

  private:
    inbound::Seq _handled = 0;
};
