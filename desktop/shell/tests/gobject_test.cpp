// The window layer's owners of GLib references, on real objects: every copy, move, sink and
// reset keeps the count right, and the object is finalised exactly when the last owner goes.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

#include "desktop/shell/gobject.hpp"

using namespace quorvel::desktop::shell;

namespace {

struct Watched {
    GObject* obj = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    bool finalised = false;
    Watched() {
        g_object_weak_ref(
            obj, [](gpointer data, GObject*) { *static_cast<bool*>(data) = true; }, &finalised);
    }
    guint count() const { return finalised ? 0 : obj->ref_count; }
};

}  // namespace

TEST(GRef, CountsFollowAdoptShareCopyMoveAndReset) {
    Watched w;
    {
        auto a = GRef<GObject>::adopt(w.obj);  // takes over the reference g_object_new gave
        EXPECT_EQ(w.count(), 1u);
        {
            auto b = GRef<GObject>::share(a.get());
            EXPECT_EQ(w.count(), 2u);
            GRef<GObject> c = b;  // a copy is a reference of its own
            EXPECT_EQ(w.count(), 3u);
            GRef<GObject> d = std::move(c);  // a move is not
            EXPECT_FALSE(c);
            EXPECT_EQ(w.count(), 3u);
            d = d;  // self-assignment keeps it
            EXPECT_EQ(w.count(), 3u);
            b.reset();
            EXPECT_EQ(w.count(), 2u);
        }
        EXPECT_EQ(w.count(), 1u);
        EXPECT_FALSE(w.finalised);

        // A reference handed on through release() is the receiver's to drop.
        GObject* raw = GRef<GObject>::share(a.get()).release();
        EXPECT_EQ(w.count(), 2u);
        g_object_unref(raw);
        EXPECT_EQ(w.count(), 1u);
    }
    EXPECT_TRUE(w.finalised) << "the last owner finalised the object";
}

TEST(GRef, SinkTakesTheFloatingReferenceAndAssignmentReleasesTheOld) {
    bool finalised = false;
    GObject* floating = G_OBJECT(g_object_new(G_TYPE_INITIALLY_UNOWNED, nullptr));
    g_object_weak_ref(
        floating, [](gpointer data, GObject*) { *static_cast<bool*>(data) = true; }, &finalised);
    ASSERT_TRUE(g_object_is_floating(floating));
    {
        auto held = GRef<GObject>::sink(floating);
        EXPECT_FALSE(g_object_is_floating(floating));
        EXPECT_EQ(floating->ref_count, 1u);
        Watched other;
        held = GRef<GObject>::adopt(other.obj);  // the sunk object goes, the new one stays
        EXPECT_TRUE(finalised);
        EXPECT_FALSE(other.finalised);
    }
}

TEST(GOwned, FreesOnceAndFillsThroughOut) {
    GErrorOwned err;
    EXPECT_FALSE(err);
    g_set_error_literal(err.out(), G_IO_ERROR, G_IO_ERROR_FAILED, "first");
    ASSERT_TRUE(err);
    EXPECT_STREQ(err->message, "first");
    // out() frees what was held before the next call fills it (GLib refuses to overwrite).
    g_set_error_literal(err.out(), G_IO_ERROR, G_IO_ERROR_FAILED, "second");
    EXPECT_STREQ(err->message, "second");
    GErrorOwned moved = std::move(err);
    EXPECT_FALSE(err);
    EXPECT_STREQ(moved->message, "second");

    GChars text(g_strdup_printf("%d-%s", 7, "x"));
    EXPECT_EQ(std::string(text.get()), "7-x");
    gchar* kept = text.release();
    EXPECT_FALSE(text);
    g_free(kept);
}
