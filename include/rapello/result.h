// What a fallible call of the output, paths and control-file code returns:
// its value, or the error that kept it from one. One shape for all of them,
// so a caller never has to learn whether this call speaks through a return
// code, errno, a flag or an out-parameter.
//
// The platform seam (rapello::sys, file_system.h) is the exception on
// purpose: it mirrors the system calls, -1 and errno, and the code above it
// turns that into a result.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace rapello {

struct error {
    // The errno of the failure; 0 when no system call failed (a text was
    // refused) and text says why.
    int code = 0;
    // The reason in words, when code alone does not say it: why a text was
    // refused, or what could not be made.
    std::string text;
};

// The error of a failed system call, its errno being code.
inline error errno_error(int code) { return error{code, {}}; }
// A refusal that no errno describes.
inline error refusal(std::string text) { return error{0, std::move(text)}; }

// A T, or the error that kept the call from making one.
template <typename T>
class [[nodiscard]] result {
public:
    // Implicit, so that a call ends in "return value;" or
    // "return errno_error(errno);".
    result(const T& value) : state_(std::in_place_index<0>, value) {}
    result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
    result(rapello::error failure) : state_(std::in_place_index<1>, std::move(failure)) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // Only when there is no value.
    const rapello::error& error() const& { return std::get<1>(state_); }
    rapello::error&& error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, rapello::error> state_;
};

// A call with nothing to return but whether it worked: default-constructed
// (return {};) it worked.
template <>
class [[nodiscard]] result<void> {
public:
    result() = default;
    result(rapello::error failure) : failure_(std::move(failure)) {}

    bool has_value() const { return !failure_.has_value(); }
    explicit operator bool() const { return has_value(); }

    // Only when it failed.
    const rapello::error& error() const& {
        assert(failure_.has_value());
        return *failure_;
    }
    rapello::error&& error() && {
        assert(failure_.has_value());
        return std::move(*failure_);
    }

private:
    std::optional<rapello::error> failure_;
};

}  // namespace rapello
