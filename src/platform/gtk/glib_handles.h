#pragma once
// Owners for what the GTK shell takes from GLib: a reference, a source, a
// signal handler. Each gives back what it holds when it goes, so no path can
// forget an unref, a g_source_remove or a disconnect, or do one twice.
#include <utility>

#include <glib-object.h>

namespace merivane::gtk {

// One strong reference to a GObject. It adopts a reference the caller owns:
// a constructor's result, or one taken with g_object_ref_sink.
template <class T>
class ObjectRef {
 public:
  ObjectRef() = default;
  explicit ObjectRef(T* owned) : p_(owned) {}
  ObjectRef(ObjectRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ObjectRef& operator=(ObjectRef&& other) noexcept {
    if (this != &other) reset(std::exchange(other.p_, nullptr));
    return *this;
  }
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  ~ObjectRef() { reset(); }

  void reset(T* owned = nullptr) {
    if (T* old = std::exchange(p_, owned)) g_object_unref(old);
  }
  T* get() const { return p_; }
  operator T*() const { return p_; }

 private:
  T* p_ = nullptr;
};

// A source this code added to the main context (idle, timeout, signal,
// watch): removed when its owner goes. A source that ends itself (its
// callback returns G_SOURCE_REMOVE) calls ended() first.
class SourceId {
 public:
  SourceId() = default;
  explicit SourceId(guint id) : id_(id) {}
  SourceId(SourceId&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  SourceId& operator=(SourceId&& other) noexcept {
    if (this != &other) {
      reset();
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  SourceId(const SourceId&) = delete;
  SourceId& operator=(const SourceId&) = delete;
  ~SourceId() { reset(); }

  void reset() {
    if (guint id = std::exchange(id_, 0)) g_source_remove(id);
  }
  void ended() { id_ = 0; }
  explicit operator bool() const { return id_ != 0; }

 private:
  guint id_ = 0;
};

// One handler connected to an instance: disconnected when its owner goes,
// which must be while the instance still lives.
class SignalConnection {
 public:
  SignalConnection() = default;
  SignalConnection(gpointer instance, gulong id) : instance_(instance), id_(id) {}
  SignalConnection(SignalConnection&& other) noexcept
      : instance_(std::exchange(other.instance_, nullptr)), id_(std::exchange(other.id_, 0)) {}
  SignalConnection& operator=(SignalConnection&& other) noexcept {
    if (this != &other) {
      disconnect();
      instance_ = std::exchange(other.instance_, nullptr);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;
  ~SignalConnection() { disconnect(); }

  void disconnect() {
    if (gulong id = std::exchange(id_, 0)) g_signal_handler_disconnect(instance_, id);
    instance_ = nullptr;
  }

 private:
  gpointer instance_ = nullptr;
  gulong id_ = 0;
};

// Connects `handler` and hands back its owner.
template <class Instance, class Handler>
SignalConnection connect(Instance* instance, const char* signal, Handler handler, gpointer data) {
  return {instance, g_signal_connect(instance, signal, G_CALLBACK(handler), data)};
}

}  // namespace merivane::gtk
