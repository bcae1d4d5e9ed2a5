#pragma once
// Modal message boxes and yes/no questions, behind one seam: the program shows real boxes, tests
// and unattended demos hand them to a function instead (which records them and gives the answer).

#include <QString>

#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/message_kind.hpp"

class QWidget;

namespace corvath::ui {

using BoxKind = app::MessageKind;

// A box handed to the seam returns its answer: true for OK or Yes, false for No. A function that
// returns nothing answers true.
class BoxSeam {
 public:
  using Fn = std::function<bool(BoxKind kind, const std::string& title, const std::string& text)>;

  BoxSeam() = default;
  template <typename F>
    requires std::invocable<F&, BoxKind, const std::string&, const std::string&> &&
             (!std::same_as<std::remove_cvref_t<F>, BoxSeam>)
  BoxSeam(F f) {  // NOLINT: converting on purpose, so a plain lambda serves as the seam
    using R = std::invoke_result_t<F&, BoxKind, const std::string&, const std::string&>;
    if constexpr (std::is_void_v<R>) {
      fn_ = [f = std::move(f)](BoxKind k, const std::string& t, const std::string& b) mutable {
        f(k, t, b);
        return true;
      };
    } else {
      fn_ = std::move(f);
    }
  }

  explicit operator bool() const { return static_cast<bool>(fn_); }
  bool operator()(BoxKind kind, const std::string& title, const std::string& text) const {
    return fn_(kind, title, text);
  }

 private:
  Fn fn_;
};

// Shows a modal box parented to `parent` (or hands it to `seam` when it is set) and returns the
// answer. A box whose parent is destroyed while it is open answers false (No).
bool show_box(QWidget* parent, const BoxSeam& seam, BoxKind kind, const std::string& title,
              const std::string& text);

// A seam that records every box and answers from a queue of set answers (then true). Copies
// share one record, so it can be handed out and still be read. Safe from any thread.
class BoxRecorder {
 public:
  struct Box {
    BoxKind kind;
    std::string title;
    std::string text;
  };

  BoxRecorder() : state_(std::make_shared<State>()) {}

  // The answer of the next question (or box); queued in order.
  void answer_next(bool yes) {
    std::lock_guard l(state_->m);
    state_->answers.push_back(yes);
  }
  std::vector<Box> boxes() const {
    std::lock_guard l(state_->m);
    return state_->boxes;
  }
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const auto& b : boxes()) out.push_back(b.title);
    return out;
  }
  void clear() {
    std::lock_guard l(state_->m);
    state_->boxes.clear();
    state_->answers.clear();
  }
  // Runs once for every box after it is recorded, on the thread that shows it (e.g. to close a
  // window while a box "is open").
  void on_box(std::function<void(const Box&)> fn) {
    std::lock_guard l(state_->m);
    state_->observer = std::move(fn);
  }

  BoxSeam seam() const {
    return [state = state_](BoxKind k, const std::string& title, const std::string& text) {
      bool answer = true;
      std::function<void(const Box&)> observer;
      {
        std::lock_guard l(state->m);
        state->boxes.push_back({k, title, text});
        if (!state->answers.empty()) {
          answer = state->answers.front();
          state->answers.erase(state->answers.begin());
        }
        observer = state->observer;
      }
      if (observer) observer({k, title, text});
      return answer;
    };
  }

 private:
  struct State {
    std::mutex m;
    std::vector<Box> boxes;
    std::vector<bool> answers;
    std::function<void(const Box&)> observer;
  };
  std::shared_ptr<State> state_;
};

}  // namespace corvath::ui
