// An in-memory AppView for the status server's tests and the browser test's
// fixture: values set by the test, a start() that only flips `running`, and
// watchers called after every change. Loop thread only, like the real model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "app/app_view.h"

namespace pyx::test {

class FakeAppView : public AppView {
 public:
  const AppState& state() const override { return values_; }
  bool autoStart() const override { return autoStart_; }

  void start() override {
    ++starts_;
    if (values_.running) return;
    values_.running = true;
    changed();
  }

  std::uint64_t watch(std::function<void()> onChange) override {
    const std::uint64_t id = nextId_++;
    watchers_.emplace(id, std::move(onChange));
    return id;
  }
  void unwatch(std::uint64_t id) override { watchers_.erase(id); }

  // Changes the values through `change(AppState&)` and tells the watchers.
  template <class Change>
  void update(Change change) {
    change(values_);
    changed();
  }
  void setAutoStart(bool on) {
    autoStart_ = on;
    changed();
  }

  int starts() const { return starts_; }
  std::size_t watcherCount() const { return watchers_.size(); }

 private:
  void changed() {
    // A watcher may unwatch while being called.
    std::vector<std::function<void()>> current;
    for (const auto& [id, watcher] : watchers_) current.push_back(watcher);
    for (const auto& watcher : current) watcher();
  }

  AppState values_;
  bool autoStart_ = false;
  int starts_ = 0;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, std::function<void()>> watchers_;
};

}  // namespace pyx::test
