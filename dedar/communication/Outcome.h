#pragma once
// What a protocol client's operation gave: a value, a time-out, or nothing (absent),
// with the reason when there is no value. Time-outs are told apart so the Communicator
// can say so in its log.
#include <optional>
#include <string>
#include <utility>

namespace dedar {

template <class T>
class Outcome {
 public:
  static Outcome absent(std::string reason = {}) { return Outcome(State::Absent, std::move(reason)); }
  static Outcome timeout(std::string reason = "timed out") { return Outcome(State::Timeout, std::move(reason)); }
  Outcome(T value) : state_(State::Value), value_(std::move(value)) {}

  bool isAbsent() const { return state_ == State::Absent; }
  bool isTimeout() const { return state_ == State::Timeout; }
  bool hasValue() const { return state_ == State::Value; }
  explicit operator bool() const { return hasValue(); }
  const T& value() const { return *value_; }
  T& value() { return *value_; }
  const T* operator->() const { return &*value_; }
  T* operator->() { return &*value_; }
  // The value, or nullopt for absent and time-out alike.
  std::optional<T> toOptional() const& { return value_; }
  std::optional<T> toOptional() && { return std::move(value_); }
  // Why there is no value, in words for the log ("" when there is one, or none is known).
  const std::string& reason() const { return reason_; }

 private:
  enum class State { Absent, Timeout, Value };
  Outcome(State state, std::string reason) : state_(state), reason_(std::move(reason)) {}

  State state_;
  std::optional<T> value_;
  std::string reason_;
};

}  // namespace dedar
