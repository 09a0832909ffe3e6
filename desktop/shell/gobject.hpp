#pragma once
// Owners of GLib references for the window layer's own sources: `GRef` holds one counted
// reference (a GObject's, or a boxed type's through its own ref/unref), `GOwned` owns something
// GLib frees once (an error, a string). Every road out of a function gives the reference back.
// GLib types inside: only desktop/shell/*.cpp and the shell's tests include this header.
#include <gio/gio.h>
#include <glib-object.h>

#include <type_traits>
#include <utility>

namespace quorvel::desktop::shell {

// How a counted type is referenced and released; GObjects by default.
struct GObjectCount {
    static void ref(gpointer p) { g_object_ref(p); }
    static void unref(gpointer p) { g_object_unref(p); }
};

// D-Bus interface descriptions (g_dbus_node_info_new_for_xml), shared by the layer's bus objects.
struct NodeInfoCount {
    static void ref(gpointer p) { g_dbus_node_info_ref(static_cast<GDBusNodeInfo*>(p)); }
    static void unref(gpointer p) { g_dbus_node_info_unref(static_cast<GDBusNodeInfo*>(p)); }
};

template <class T, class Count = GObjectCount>
class GRef {
public:
    GRef() = default;
    // Takes over a reference the caller holds: an object just made, or a "transfer full" result.
    static GRef adopt(T* p) {
        GRef r;
        r.p_ = p;
        return r;
    }
    // Takes a reference of its own to an object it was only lent ("transfer none").
    static GRef share(T* p) {
        if (p) Count::ref(p);
        return adopt(p);
    }
    // A floating object (a new GTK widget) becomes a normal reference held here.
    static GRef sink(T* p) requires std::is_same_v<Count, GObjectCount> {
        if (p) g_object_ref_sink(p);
        return adopt(p);
    }

    ~GRef() { reset(); }
    GRef(const GRef& other) : p_(other.p_) {
        if (p_) Count::ref(p_);
    }
    GRef& operator=(const GRef& other) {
        GRef(other).swap(*this);
        return *this;
    }
    GRef(GRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    GRef& operator=(GRef&& other) noexcept {
        GRef(std::move(other)).swap(*this);
        return *this;
    }
    void swap(GRef& other) noexcept { std::swap(p_, other.p_); }

    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() {
        if (T* p = std::exchange(p_, nullptr)) Count::unref(p);
    }
    // Hands the reference to a call that takes it over ("transfer full" arguments).
    [[nodiscard]] T* release() { return std::exchange(p_, nullptr); }

private:
    T* p_ = nullptr;
};

// Owns what `Free` releases once; moves, never copies.
template <class T, void (*Free)(T*)>
class GOwned {
public:
    GOwned() = default;
    explicit GOwned(T* p) : p_(p) {}
    ~GOwned() { reset(); }
    GOwned(GOwned&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    GOwned& operator=(GOwned&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    GOwned(const GOwned&) = delete;
    GOwned& operator=(const GOwned&) = delete;

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset(T* p = nullptr) {
        if (T* old = std::exchange(p_, p)) Free(old);
    }
    [[nodiscard]] T* release() { return std::exchange(p_, nullptr); }
    // For calls that fill in a new object through an out-parameter (`GError** error`); whatever
    // was held is released first.
    T** out() {
        reset();
        return &p_;
    }

private:
    T* p_ = nullptr;
};

namespace gfree {
inline void chars(gchar* s) { g_free(s); }
inline void error(GError* e) { g_error_free(e); }
inline void bytes(GBytes* b) { g_bytes_unref(b); }
}  // namespace gfree

using GChars = GOwned<gchar, gfree::chars>;  // a string GLib made for the caller
using GErrorOwned = GOwned<GError, gfree::error>;
using GBytesOwned = GOwned<GBytes, gfree::bytes>;

}  // namespace quorvel::desktop::shell
