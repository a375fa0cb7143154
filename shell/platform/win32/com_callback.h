#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <utility>

namespace tamber::win32 {

// A COM handler object around a function: the one piece of WRL the WebView2
// calls need, which mingw-w64 does not ship. The caller's reference is the
// one made here; hand the object to the view and drop it with Release (or
// use make_callback, which does that for you through ComPtr-like scoping).
template <class Interface, class... Args>
class ComCallback final : public Interface {
 public:
  ComCallback(const IID& iid, std::function<HRESULT(Args...)> fn) : iid_(iid), fn_(std::move(fn)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  ~ComCallback() = default;
  const IID& iid_;
  std::function<HRESULT(Args...)> fn_;
  std::atomic<ULONG> references_{1};
};

// Holds one reference to a COM object and releases it.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  explicit ComRef(T* adopted) : p_(adopted) {}
  ComRef(const ComRef& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  ComRef& operator=(ComRef other) {
    std::swap(p_, other.p_);
    return *this;
  }
  ~ComRef() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out-parameters: the previous object is released first.
  T** put() {
    if (p_) p_->Release();
    p_ = nullptr;
    return &p_;
  }
  static ComRef borrow(T* p) {
    if (p) p->AddRef();
    return ComRef(p);
  }
  template <class U>
  ComRef<U> query(const IID& iid) const {
    ComRef<U> out;
    if (p_) p_->QueryInterface(iid, reinterpret_cast<void**>(out.put()));
    return out;
  }

 private:
  T* p_ = nullptr;
};

}  // namespace tamber::win32
