#pragma once
// What a device operation gave: nothing (absent), a time-out, or a value. The WEBAPI
// client reports time-outs separately so the Communicator can try the next protocol
// without counting a failure.
#include <optional>
#include <utility>

namespace dedar {

template <class T>
class Outcome {
 public:
  static Outcome absent() { return Outcome(State::Absent); }
  static Outcome timeout() { return Outcome(State::Timeout); }
  Outcome(T value) : state_(State::Value), value_(std::move(value)) {}

  bool isAbsent() const { return state_ == State::Absent; }
  bool isTimeout() const { return state_ == State::Timeout; }
  bool hasValue() const { return state_ == State::Value; }
  const T& value() const { return *value_; }
  T& value() { return *value_; }
  // The value, or nullopt for absent and time-out alike.
  std::optional<T> toOptional() const { return value_; }

 private:
  enum class State { Absent, Timeout, Value };
  explicit Outcome(State state) : state_(state) {}

  State state_;
  std::optional<T> value_;
};

}  // namespace dedar
