#pragma once

// An owning pointer to a COM interface: releases it when it goes, adds a
// reference when copied. Only the translation units that instantiate it need
// the interface's definition, so headers can hold a ComPtr of a forward-
// declared interface as long as the owning class's special members are
// defined out of line.

#include <utility>

namespace sonvara {

template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr& other) : p_(other.p_) {
        if (p_) p_->AddRef();
    }
    ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~ComPtr() { reset(); }

    // Takes over a reference the caller already owns (an out parameter of a
    // COM call).
    static ComPtr adopt(T* p) {
        ComPtr c;
        c.p_ = p;
        return c;
    }

    void reset() {
        if (T* p = std::exchange(p_, nullptr)) p->Release();
    }
    // The address a COM call writes a new reference to; drops the old one.
    T** put() {
        reset();
        return &p_;
    }
    // put() for calls that take void** (CoCreateInstance, Activate,
    // QueryInterface).
    void** put_void() { return reinterpret_cast<void**>(put()); }

    [[nodiscard]] T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

}  // namespace sonvara
