// Window placement on a scripted host with a real database: fitting to the work areas, the restore with
// its fallbacks and logged failures, the stored JSON, the window states at save time, the debounced save
// thread on a stepped clock and the saves on close and exit requests.
#include "desktop/window_state.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <limits>
#include <thread>

#include "app/exit_steps.h"
#include "core/log.h"
#include "shell/app_builder.h"
#include "shell/context_config.h"
#include "app/desktop_seams.h"
#include "app/desktop_setup.h"
#include "support/scripted_host.h"
#include "support/shell_test_support.h"
#include "db/database.h"
#include "db/db.h"

namespace qm::desktop {
namespace {

using settings::Bounds;
using settings::Placement;

// A clock whose sleepers wake only when the test advances it; it counts the sleeps begun so that a test
// can wait for a save thread to go back to sleep. release() wakes everyone for good (teardown).
class StepClock final : public shell::Clock {
 public:
  // Locked, because save threads read the time while the test moves it.
  TimePoint now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // The wake-up time is fixed under the same lock that counts the sleep. Once wait_for() has seen
  // the sleep, a later advance() therefore counts in full: a 400 ms sleep ends after ten steps of
  // 40 ms.
  void sleep_for(Duration d) override {
    std::unique_lock lock(mu_);
    const TimePoint until = now_ + d;
    ++started_;
    ++sleepers_;
    // Sleepers and the waiting test share one condition variable, so each change wakes everyone
    // and they test their own condition again.
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= until || released_; });
    --sleepers_;
    cv_.notify_all();
  }
  void advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }
  // The flag stays set, so a sleep begun after this returns at once too.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until `n` sleeps have begun in all and the sleepers are exactly `sleeping`.
  void wait_for(std::size_t n, std::size_t sleeping) {
    // The total tells an old sleep from a new one: just after an advance(), one sleeper may still
    // be the thread that has not woken yet, whereas (2, 1) holds once its second sleep has begun.
    // There is no time limit here, so an awaited sleep that does not begin hangs the test.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_ >= n && sleepers_ == sleeping; });
  }
  std::size_t started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::size_t sleepers() {
    std::lock_guard lock(mu_);
    return sleepers_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_ = TimePoint{} + std::chrono::hours(1);
  std::size_t started_ = 0;
  std::size_t sleepers_ = 0;
  bool released_ = false;
};

// Width, height and minimum are logical pixels; an empty minimum means that none is configured.
shell::WindowSpec window_config(std::string label, double width, double height, std::optional<double> min_width,
                         std::optional<double> min_height) {
  shell::WindowSpec w;
  w.label = std::move(label);
  w.url = "index.html";
  w.width = width;
  w.height = height;
  w.min_width = min_width;
  w.min_height = min_height;
  return w;
}

// The same size as the fixture's scripted window, so a restore with nothing saved changes nothing.
shell::WindowSpec main_config() { return window_config("main", 1200, 800, 900, 600); }

// A monitor as the placement code reads it: its work area and scale.
shell::Monitor work_area(shell::PhysicalPosition position, shell::PhysicalSize size, double scale) {
  shell::Monitor m;
  m.work_area_position = position;
  m.work_area_size = size;
  // Position and size are physical pixels, and the scale turns the size into logical ones: 3840 x
  // 2160 at 2.0 offers 1920 x 1080.
  m.scale_factor = scale;
  return m;
}

// At scale 1.0 physical and logical sizes are equal, so the expected numbers below can be read
// directly.
const shell::Monitor kPrimary = work_area({0, 0}, {1920, 1080}, 1.0);

// An app on a scripted host, with its files in a temporary directory. The app is the last member
// and so is destroyed first, while the host, the log capture and the directory it uses still
// exist.
struct Fixture {
  testing::TempDir dir;
  log::Capture logs;
  shell::ScriptedHost host;
  // Owned by the app, which receives the clock in the constructor; valid for as long as the app
  // is.
  StepClock* clock = nullptr;
  std::shared_ptr<shell::App> app;

  // Without manage_db both the database and the host's "main" window are left out, for tests where
  // setup provides them or where the database has to be absent. The scripted geometry is there in
  // either case.
  explicit Fixture(std::vector<shell::WindowSpec> windows = {main_config()}, bool manage_db = true) {
    auto c = std::make_unique<StepClock>();
    clock = c.get();
    app = shell::AppBuilder()
              .clock(std::move(c))
              .env(shell::testing::xdg_env(dir.path()))
              .threads(1, 1)
              .build(shell::ShellConfig{"com.quiremark.app", shell::testing::kTestOrigin, std::move(windows), {}}, host);
    host.geometry().set_window("main", shell::ScriptedWindow{{100, 50}, {1200, 800}, 1.0});
    host.geometry().set_monitors({kPrimary});
    if (manage_db) {
      host.add_window("main");
      app->manage<db::Db>(db::open_database(dir.path() / "db").connection);
    }
  }
  ~Fixture() {
    // Lets every save thread run out: they stop at their next wake-up.
    if (auto s = app->shared_state<MainWindowPlacement>()) s->exit_saved.store(true);
    // Must come after exit_saved is set: a thread woken earlier could find the flag clear and go
    // on to save from a fixture that is being torn down.
    clock->release();
  }

  shell::ScriptedWindowGeometry& geometry() { return host.geometry(); }
  // The state comes into being with restore(), so a test calls that first.
  MainWindowPlacement& state() { return app->state<MainWindowPlacement>(); }
  // Returns a copy made under the placement lock, because a save thread may be changing the
  // original.
  Placement placement() {
    return state().placement.with([](Placement& p) { return p; });
  }
  void restore() { restore_window_bounds(*app, "main"); }
  void event(shell::WindowEvent::Kind kind) { app->window_event("main", shell::WindowEvent{kind}); }
  // Changes the position alone and sends no event; the test sends Moved itself, as a window system
  // would afterwards.
  void move_to(std::int32_t x, std::int32_t y) {
    auto w = *geometry().window("main");
    w.outer_position = {x, y};
    geometry().set_window("main", w);
  }
  void script(shell::ScriptedWindow w) { geometry().set_window("main", w); }

  // Reads the row's text straight from the table, so the tests compare the exact JSON; no value
  // means that there is no row.
  std::optional<std::string> stored() {
    return app->state<db::Db>().with([](sql::Connection& conn) -> std::optional<std::string> {
      auto st = conn.prepare("SELECT value_json FROM app_kv WHERE key = 'device:main-window-placement'");
      if (!st.step()) return std::nullopt;
      return std::string(st.column_text(0));
    });
  }
  std::string updated_at() {
    return app->state<db::Db>().with([](sql::Connection& conn) {
      auto st = conn.prepare("SELECT updated_at FROM app_kv WHERE key = 'device:main-window-placement'");
      EXPECT_TRUE(st.step());
      return std::string(st.column_text(0));
    });
  }
  // Stores the text unchecked, so that malformed placements can be planted as well.
  void put_saved(const std::string& json) {
    app->state<db::Db>().with([&](sql::Connection& conn) {
      auto st = conn.prepare(
          "INSERT OR REPLACE INTO app_kv (key, value_json, updated_at) "
          "VALUES ('device:main-window-placement', ?1, '2026-01-01T00:00:00.000Z')");
      st.bind(1, json).run();
    });
  }
  // The messages of this module's records; every one of them must be a warning.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
      // Other modules' records are skipped, so an empty result speaks for this module alone.
      if (r.target != kWindowStateTarget) continue;
      EXPECT_EQ(r.level, log::Level::Warn) << r.message;
      out.push_back(r.message);
    }
    return out;
  }
  // The geometry calls that change the window, in order.
  std::vector<std::string> set_calls() {
    std::vector<std::string> out;
    for (auto& c : host.geometry().calls()) {
      // The scripted geometry records reads as well; the two prefixes keep the calls that alter
      // the window. A refused call is in the list too, since it is recorded as an attempt.
      if (c.starts_with("set_") || c.starts_with("maximize")) out.push_back(c);
    }
    return out;
  }
};

// ---- pure rules -----------------------------------------------------------------------------------

TEST(WindowState, SaturatingConversionTruncatesTowardZero) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  // Converting an out-of-range double to an integer is undefined in C++, hence the clamping.
  // 2147483647.5 lies above the highest int32 and gives that highest value; NaN has no nearest
  // value and gives 0.
  const std::pair<double, std::int32_t> cases[] = {
      {0.0, 0},        {1000.9, 1000},  {-1000.9, -1000}, {3e9, hi}, {-3e9, lo},
      {2147483647.5, hi}, {-2147483648.0, lo}, {std::nan(""), 0}, {std::numeric_limits<double>::infinity(), hi},
      {-std::numeric_limits<double>::infinity(), lo},
  };
  for (auto [in, want] : cases) EXPECT_EQ(saturating_i32(in), want) << in;
}

// Bounds mix two units: the position is physical, the size logical. On the second monitor 1920 x
// 1080 logical fills 3840 x 2160 physical, so the highest x that fits is 1920 + 3840 - 3840 =
// 1920.
TEST(WindowState, FittingPutsTheWindowOnAWorkArea) {
  const shell::Monitor second = work_area({1920, 0}, {3840, 2160}, 2.0);
  const MinimumSize main_min{900, 600};
  struct Case {
    const char* rule;
    Bounds in;
    std::vector<shell::Monitor> monitors;
    MinimumSize minimum;
    Bounds want;
  };
  // The size is settled first, the position after it: 1200 x 800 on 1920 x 1080 allows at most x =
  // 720 and y = 280. With the 900 x 600 minimum on 800 x 500 the highest x would be -100, and the
  // work area's own corner wins. In the fractional case -1920 + 1920 - 1000.3 gives -1000.3, which
  // is cut to -1000.
  const Case cases[] = {
      {"inside its work area: unchanged", {100, 50, 1200, 800}, {kPrimary}, main_min, {100, 50, 1200, 800}},
      {"off every screen: the first monitor, pulled in", {-5000, 9000, 1200, 800}, {kPrimary, second}, main_min,
       {0, 280, 1200, 800}},
      {"right of the work area: pulled back so it fits", {1800, 500, 1200, 800}, {kPrimary}, main_min,
       {720, 280, 1200, 800}},
      {"larger than the work area: shrunk to it", {0, 0, 2500, 1500}, {kPrimary}, main_min, {0, 0, 1920, 1080}},
      {"the monitor holding the position, in logical pixels", {2000, 100, 2500, 1500}, {kPrimary, second}, main_min,
       {1920, 0, 1920, 1080}},
      {"a smaller window on the second monitor stays", {2000, 100, 1000, 700}, {kPrimary, second}, main_min,
       {2000, 100, 1000, 700}},
      {"the minimum wins over a smaller work area", {300, 300, 1200, 800}, {work_area({0, 0}, {800, 500}, 1.0)},
       main_min, {0, 0, 900, 600}},
      {"without a configured minimum the floor is 1", {10, 10, 0.25, 0.5}, {kPrimary}, {}, {10, 10, 1, 1}},
      {"a position left of the primary screen", {-1500, 10, 1000.3, 700}, {work_area({-1920, 0}, {1920, 1080}, 1.0)},
       main_min, {-1500, 10, 1000.3, 700}},
      {"a fractional highest position truncates toward zero", {0, 10, 1000.3, 700},
       {work_area({-1920, 0}, {1920, 1080}, 1.0)}, main_min, {-1000, 10, 1000.3, 700}},
      {"no monitors: nothing is fitted", {-5000, 9000, 5000, 5000}, {}, main_min, {-5000, 9000, 5000, 5000}},
  };
  for (const Case& c : cases) {
    // The flags go in as maximized and not fullscreen and have to come out the same: fitting
    // touches nothing but the bounds.
    const Placement got = fit_window_placement(Placement{c.in, true, false}, c.monitors, c.minimum);
    EXPECT_EQ(got, (Placement{c.want, true, false})) << c.rule;
  }
}

// ---- restore --------------------------------------------------------------------------------------

TEST(WindowState, RestoreWithoutSavedRowFitsTheCurrentBounds) {
  Fixture f;
  f.script(shell::ScriptedWindow{{-5000, 50}, {1500, 1000}, 1.25});
  f.restore();
  // 1500 x 1000 physical at 1.25 is 1200 x 800 logical; the position is pulled onto the work area.
  EXPECT_EQ(f.set_calls(), (std::vector<std::string>{"set_size main 1200x800", "set_position main 0,50"}));
  EXPECT_EQ(f.placement(), (Placement{{0, 50, 1200, 800}, false, false}));
  // The restore's own moves do not count as changes, so no save is scheduled by it.
  EXPECT_EQ(f.state().generation.load(), 0u);
  EXPECT_FALSE(f.state().save_pending.load());
  EXPECT_FALSE(f.state().exit_saved.load());
  // The order matters to the comparison: the window is shown before it gets the focus.
  EXPECT_EQ(f.host.window_ops(), (std::vector<std::pair<std::string, shell::WindowOp>>{{"main", shell::WindowOp::Show},
                                                                               {"main", shell::WindowOp::Focus}}));
  EXPECT_TRUE(f.warnings().empty());
  EXPECT_FALSE(f.stored());  // restoring writes nothing
}

// The normal size and position are applied before maximize and fullscreen, so the window has its
// normal bounds before it takes on either state. The vector comparison fails if the steps change
// places.
TEST(WindowState, RestoreAppliesTheSavedPlacementInOrder) {
  Fixture f;
  f.put_saved(R"({"normal":{"x":200,"y":100,"width":1000,"height":700},"maximized":true,"fullscreen":true})");
  f.restore();
  EXPECT_EQ(f.set_calls(), (std::vector<std::string>{"set_size main 1000x700", "set_position main 200,100",
                                                     "maximize main", "set_fullscreen main true"}));
  EXPECT_EQ(f.placement(), (Placement{{200, 100, 1000, 700}, true, true}));
  EXPECT_TRUE(f.warnings().empty());
}

TEST(WindowState, RestoreReadsOnlyUsableSavedPlacements) {
  struct Case {
    const char* rule;
    std::string saved;
    std::vector<std::string> warnings;
    Placement want;
  };
  // A row that cannot be used counts as no row at all: the window keeps its current 100,50 and
  // 1200 x 800, and the row's flags are dropped too, as the "width 0" case shows with maximized
  // true. The error columns count characters from 1: 53 is the closing quote of the second
  // "maximized", 42 the brace that ends the object. The array form lists the members in their
  // order, without names.
  const Case cases[] = {
      {"width 0",
       R"({"normal":{"x":200,"y":100,"width":0,"height":700},"maximized":true,"fullscreen":false})",
       {"could not read window placement: [internal] invalid saved window dimensions"},
       {{100, 50, 1200, 800}, false, false}},
      {"negative height",
       R"({"normal":{"x":200,"y":100,"width":1000,"height":-700},"maximized":false,"fullscreen":false})",
       {"could not read window placement: [internal] invalid saved window dimensions"},
       {{100, 50, 1200, 800}, false, false}},
      {"a member written twice",
       R"({"normal":[1,2,1000,700],"maximized":true,"maximized":false,"fullscreen":false})",
       {"could not read window placement: [internal] duplicate field `maximized` at line 1 column 53"},
       {{100, 50, 1200, 800}, false, false}},
      {"a missing member", R"({"normal":[1,2,1000,700],"maximized":true})",
       {"could not read window placement: [internal] missing field `fullscreen` at line 1 column 42"},
       {{100, 50, 1200, 800}, false, false}},
      {"an extra member is skipped",
       R"({"normal":{"x":200,"y":100,"width":1000,"height":700,"z":1},"maximized":false,"fullscreen":false,"v":2})",
       {},
       {{200, 100, 1000, 700}, false, false}},
      {"the array form", "[[200,100,1000,700],true,false]", {}, {{200, 100, 1000, 700}, true, false}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.put_saved(c.saved);
    f.restore();
    EXPECT_EQ(f.warnings(), c.warnings) << c.rule;
    EXPECT_EQ(f.placement(), c.want) << c.rule;
  }
}

TEST(WindowState, RestoreFallsBackToTheConfiguredSize) {
  struct Case {
    const char* rule;
    std::vector<shell::WindowSpec> windows;
    const char* size;
  };
  // The "other" entry stands first, so picking the first entry instead of the one with the
  // window's label would show up as 640 x 480. Without a matching entry the size is 1200 x 800.
  const Case cases[] = {
      {"configured size", {window_config("other", 640, 480, {}, {}), window_config("main", 1000, 700, 900, 600)},
       "set_size main 1000x700"},
      {"no entry for the label", {window_config("other", 640, 480, {}, {})}, "set_size main 1200x800"},
  };
  for (const Case& c : cases) {
    Fixture f(c.windows);
    // With the size unreadable the current position is not used either: the restore starts from
    // 0,0 and not from the scripted 100,50.
    f.geometry().fail(shell::GeometryOp::InnerSize, "the window is gone");
    f.restore();
    EXPECT_EQ(f.warnings(), (std::vector<std::string>{"could not read initial window bounds: the window is gone"}))
        << c.rule;
    EXPECT_EQ(f.set_calls(), (std::vector<std::string>{c.size, "set_position main 0,0"})) << c.rule;
  }
}

TEST(WindowState, RestoreLogsFailedStepsAndGoesOn) {
  const std::string saved = R"({"normal":[200,100,1000,700],"maximized":true,"fullscreen":true})";
  struct Case {
    const char* rule;
    shell::GeometryOp failing;
    std::vector<std::string> set_calls;
    const char* warning;
  };
  // A refused position has its own message and does not stop the restore; the other three failures
  // end the geometry steps where they happen. Each case gives a single warning, so skipped steps
  // are not reported.
  const Case cases[] = {
      {"monitors unknown: nothing applied", shell::GeometryOp::AvailableMonitors, {},
       "could not restore window placement: refused"},
      {"size refused: the rest skipped", shell::GeometryOp::SetSize, {"set_size main 1000x700"},
       "could not restore window placement: refused"},
      {"position refused: the rest still runs", shell::GeometryOp::SetPosition,
       {"set_size main 1000x700", "set_position main 200,100", "maximize main", "set_fullscreen main true"},
       "could not restore window position: refused"},
      {"maximize refused: fullscreen skipped", shell::GeometryOp::Maximize,
       {"set_size main 1000x700", "set_position main 200,100", "maximize main"},
       "could not restore window placement: refused"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.put_saved(saved);
    f.geometry().fail(c.failing, "refused");
    f.restore();
    EXPECT_EQ(f.set_calls(), c.set_calls) << c.rule;
    EXPECT_EQ(f.warnings(), (std::vector<std::string>{c.warning})) << c.rule;
    // The state holds the working values whatever the window made of them; the window is shown.
    EXPECT_EQ(f.placement(), (Placement{{200, 100, 1000, 700}, true, true})) << c.rule;
    // Show and Focus, even after a failed geometry step: the user gets a window in any case.
    EXPECT_EQ(f.host.window_ops().size(), 2u) << c.rule;
  }
}

TEST(WindowState, OnlyAFailureToShowFailsTheRestore) {
  {
    Fixture f;
    // The window is visible by then, so a refused focus is worth a warning but not an error.
    f.host.fail_window_op(shell::WindowOp::Focus, "focus refused");
    f.restore();
    EXPECT_EQ(f.warnings(), (std::vector<std::string>{"could not focus restored window: focus refused"}));
  }
  {
    Fixture f;
    f.host.fail_window_op(shell::WindowOp::Show, "show refused");
    try {
      f.restore();
      // Without this the test would pass if nothing were thrown.
      ADD_FAILURE() << "restore succeeded";
    } catch (const CommandError& e) {
      EXPECT_EQ(e, CommandError("internal", "show refused"));
    }
  }
  {  // Without Db the saved placement cannot be read; the restore goes on.
    Fixture f({main_config()}, false);
    // Added by hand, because a fixture without the database leaves the window out too.
    f.host.add_window("main");
    f.restore();
    ASSERT_EQ(f.warnings().size(), 1u);
    EXPECT_TRUE(f.warnings()[0].starts_with("could not read window placement: [internal] state not managed"));
  }
}

// ---- writing --------------------------------------------------------------------------------------

TEST(WindowState, CloseRequestWritesThePlacementJson) {
  Fixture f;
  f.restore();
  // 1800 x 1200 physical at 1.5 is stored as 1200 x 800, while the position 10,20 is stored as it
  // is.
  f.script(shell::ScriptedWindow{{10, 20}, {1800, 1200}, 1.5});
  f.event(shell::WindowEvent::Kind::CloseRequested);
  // The position is written as integers and the size as floating-point numbers with ".0"; the text
  // is compared exactly, so a change of number type shows.
  EXPECT_EQ(f.stored(), R"({"normal":{"x":10,"y":20,"width":1200.0,"height":800.0},"maximized":false,"fullscreen":false})");
  EXPECT_TRUE(f.state().exit_saved.load());
  EXPECT_EQ(f.state().generation.load(), 1u);
  // An unchanged placement leaves the row and its time alone.
  f.app->state<db::Db>().with([](sql::Connection& conn) {
    // A marker in place of the time: rewriting the row, even with the same JSON, would replace it.
    conn.exec("UPDATE app_kv SET updated_at = 'earlier' WHERE key = 'device:main-window-placement'");
  });
  f.event(shell::WindowEvent::Kind::CloseRequested);
  EXPECT_EQ(f.updated_at(), "earlier");
  // The request is counted although nothing had to be written.
  EXPECT_EQ(f.state().generation.load(), 2u);
  EXPECT_TRUE(f.warnings().empty());
}

TEST(WindowState, WriteFollowsTheWindowState) {
  // The bounds the fixture's window has at the restore, which remain the last normal ones until a
  // normal window is saved.
  const Bounds restored{100, 50, 1200, 800};
  struct Step {
    shell::ScriptedWindow window;
    Placement want;
  };
  struct Case {
    const char* rule;
    std::vector<Step> steps;
  };
  // The three flags after the scale are minimized, maximized and fullscreen. A minimized window
  // reports a parking position and a tiny size, and a maximized or fullscreen one reports the
  // screen, so none of these may replace the normal bounds. With a width of 0 the whole reading is
  // dropped, including its valid position 300,200.
  const Case cases[] = {
      {"minimized: the stored placement stays",
       {{{{-32000, -32000}, {160, 30}, 1.0, true, false, false}, {restored, false, false}}}},
      {"maximized: normal keeps the last unmaximized bounds",
       {{{{0, 0}, {1920, 1080}, 1.0, false, true, false}, {restored, true, false}}}},
      {"fullscreen after maximized: both flags",
       {{{{0, 0}, {1920, 1080}, 1.0, false, true, false}, {restored, true, false}},
        {{{0, 0}, {1920, 1080}, 1.0, false, false, true}, {restored, true, true}}}},
      {"back to normal: new bounds, flags cleared",
       {{{{0, 0}, {1920, 1080}, 1.0, false, false, true}, {restored, false, true}},
        {{{300, 200}, {1000, 700}, 1.0}, {{300, 200, 1000, 700}, false, false}}}},
      {"a zero size is never taken", {{{{300, 200}, {0, 700}, 1.0}, {restored, false, false}}}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.restore();
    for (const Step& s : c.steps) {
      f.script(s.window);
      // Saves at once on this thread, so the row can be compared without waiting.
      save_window_placement(*f.app, "main", f.state());
      EXPECT_EQ(f.placement(), s.want) << c.rule;
      // Holds in the first step too: with no row yet, even an unchanged placement is written.
      EXPECT_EQ(f.stored(), settings::window_placement_json_text(s.want)) << c.rule;
    }
    EXPECT_TRUE(f.warnings().empty()) << c.rule;
  }
}

TEST(WindowState, AnOlderGenerationWritesNothing) {
  Fixture f;
  f.restore();
  // Set by hand, as if a second change had followed the one that asked for save 1. That save is
  // out of date and gives way; save 2 matches the current generation and writes.
  f.state().generation.store(2);
  write_window_placement(*f.app, "main", f.state(), 1, PlacementSave::Debounced);
  EXPECT_FALSE(f.stored());
  write_window_placement(*f.app, "main", f.state(), 2, PlacementSave::Debounced);
  EXPECT_TRUE(f.stored());
}

TEST(WindowState, SaveFailuresAreLoggedAndKeepTheRow) {
  {
    Fixture f;
    f.restore();
    // The save reads the minimized state, so this failure ends it before the database is touched.
    // The close request itself does not throw.
    f.geometry().fail(shell::GeometryOp::IsMinimized, "the window is gone");
    f.event(shell::WindowEvent::Kind::CloseRequested);
    EXPECT_EQ(f.warnings(),
              (std::vector<std::string>{"could not save window placement on exit: [internal] the window is gone"}));
    EXPECT_FALSE(f.stored());
  }
  {
    Fixture f;
    f.restore();
    try {
      // An exception that leaves the callback poisons the Db lock, and later users are refused. It
      // is caught here because the poisoned lock, not the exception, is what the close request
      // should meet.
      f.app->state<db::Db>().with([](sql::Connection&) -> int { throw std::runtime_error("fault"); });
    } catch (const std::runtime_error&) {
    }
    f.event(shell::WindowEvent::Kind::CloseRequested);
    EXPECT_EQ(f.warnings(), (std::vector<std::string>{"could not save window placement on exit: [db/error] storage "
                                                      "lock poisoned: poisoned lock: another task failed inside"}));
    // The placement lock itself is not poisoned by a database failure.
    EXPECT_EQ(f.placement(), (Placement{{100, 50, 1200, 800}, false, false}));
  }
}

// ---- the debounced save ---------------------------------------------------------------------------

TEST(WindowState, TenMovesWithin400MillisecondsGiveOneWrite) {
  using std::chrono::milliseconds;
  Fixture f;
  f.restore();
  for (int i = 0; i < 10; ++i) {
    if (i > 0) f.clock->advance(milliseconds(40));
    f.move_to(100 + i * 10, 50);
    f.event(shell::WindowEvent::Kind::Moved);
    // Wait until the thread sleeps before moving the clock, so that its 400 ms run from the first
    // move. The moves then fall at 0, 40 and so on up to 360 ms.
    if (i == 0) f.clock->wait_for(1, 1);
  }
  // One thread, still in its first wait; nothing written.
  EXPECT_EQ(f.clock->started(), 1u);
  EXPECT_EQ(f.clock->sleepers(), 1u);
  EXPECT_EQ(f.state().generation.load(), 10u);
  EXPECT_TRUE(f.state().save_pending.load());
  // 400 ms after the first move the window has changed since: the thread waits a whole delay again.
  f.clock->advance(milliseconds(40));
  // The thread woke at 400 ms, saw generation 10 where it had started with 1, and now sleeps until
  // 800 ms.
  f.clock->wait_for(2, 1);
  EXPECT_FALSE(f.stored());
  // 399 ms after the last move nothing has happened yet.
  f.clock->advance(milliseconds(359));
  // The time is now 759 ms: 360 for the last move plus 399.
  EXPECT_FALSE(f.stored());
  // The restore does not read the minimized state, so a count of 0 means that no save has even
  // begun to look at the window.
  EXPECT_EQ(f.geometry().count(shell::GeometryOp::IsMinimized), 0u);
  // At 400 ms after the start of the second wait: one write of the last position.
  f.clock->advance(milliseconds(41));
  // This shows that the second sleep is over, not that the row is written. The loop after it waits
  // for save_pending to clear, which is when the thread is done.
  f.clock->wait_for(2, 0);
  while (f.state().save_pending.load()) std::this_thread::yield();
  // The tenth move went to 100 + 9 * 10 = 190.
  EXPECT_EQ(f.stored(), R"({"normal":{"x":190,"y":50,"width":1200.0,"height":800.0},"maximized":false,"fullscreen":false})");
  EXPECT_EQ(f.geometry().count(shell::GeometryOp::IsMinimized), 1u);
  // Nothing changed during the second wait, so there was no third.
  EXPECT_EQ(f.clock->started(), 2u);
  EXPECT_FALSE(f.state().exit_saved.load());
  // A later change starts a new thread.
  f.event(shell::WindowEvent::Kind::Resized);
  // The third sleep in all, begun by a new thread, as the first one has ended.
  f.clock->wait_for(3, 1);
  EXPECT_EQ(f.state().generation.load(), 11u);
}

TEST(WindowState, ACloseRequestStopsTheSleepingSaveThread) {
  Fixture f;
  f.restore();
  f.event(shell::WindowEvent::Kind::Moved);
  f.clock->wait_for(1, 1);
  // Moved without an event, so the stored 300,300 can come from the close request's own reading of
  // the window alone.
  f.move_to(300, 300);
  f.event(shell::WindowEvent::Kind::CloseRequested);
  EXPECT_EQ(f.stored(), R"({"normal":{"x":300,"y":300,"width":1200.0,"height":800.0},"maximized":false,"fullscreen":false})");
  f.clock->advance(kPlacementSaveDelay);
  f.clock->wait_for(1, 0);
  // The single read belongs to the close request's save.
  EXPECT_EQ(f.geometry().count(shell::GeometryOp::IsMinimized), 1u);  // the thread wrote nothing
  // After an immediate save no debounced save is scheduled any more.
  f.event(shell::WindowEvent::Kind::Moved);
  // One for the first move and one for the close request; the move after it is not counted.
  EXPECT_EQ(f.state().generation.load(), 2u);
  EXPECT_EQ(f.clock->started(), 1u);
}

TEST(WindowState, TheListenerActsOnItsEvents) {
  using K = shell::WindowEvent::Kind;
  struct Case {
    K kind;
    std::uint64_t generation;
    bool thread;
    bool written;
  };
  // The four kinds that can go with a changed placement start a delayed save and write nothing
  // yet. A close request writes at once without a thread, because the app may be gone before a
  // delay ends. The remaining two leave the state alone.
  const Case cases[] = {
      {K::Resized, 1, true, false},         {K::Moved, 1, true, false},
      {K::FocusChanged, 1, true, false},    {K::ScaleFactorChanged, 1, true, false},
      {K::CloseRequested, 1, false, true},  {K::Destroyed, 0, false, false},
      {K::Other, 0, false, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.restore();
    f.event(c.kind);
    // Waits for the new thread to fall asleep, so that the checks below see it in a settled state.
    if (c.thread) f.clock->wait_for(1, 1);
    EXPECT_EQ(f.state().generation.load(), c.generation) << static_cast<int>(c.kind);
    EXPECT_EQ(f.state().save_pending.load(), c.thread) << static_cast<int>(c.kind);
    EXPECT_EQ(f.stored().has_value(), c.written) << static_cast<int>(c.kind);
    // Events of another window do not reach the main window's listener.
    f.app->window_event("other", shell::WindowEvent{K::CloseRequested});
    EXPECT_EQ(f.state().generation.load(), c.generation) << static_cast<int>(c.kind);
  }
}

// ---- held saves -----------------------------------------------------------------------------------

constexpr char kMaximizedJson[] =
    R"({"normal":{"x":100,"y":50,"width":1200.0,"height":800.0},"maximized":true,"fullscreen":false})";
// Fills the whole work area with the maximized flag set, so the JSON above keeps the normal bounds
// from the restore and changes just the flag.
const shell::ScriptedWindow kMaximized{{0, 0}, {1920, 1080}, 1.0, false, true, false};

TEST(WindowState, HeldSavesKeepTheirGenerationAndTheEndOfTheHoldSavesOnce) {
  Fixture f;
  f.restore();
  // Starts before the change, so the debounced save comes due during the hold.
  hold_window_placement_saves(f.state());
  f.script(kMaximized);
  f.event(shell::WindowEvent::Kind::Resized);
  f.clock->wait_for(1, 1);
  f.clock->advance(kPlacementSaveDelay);
  f.clock->wait_for(1, 0);
  while (f.state().save_pending.load()) std::this_thread::yield();
  // Due, but held: nothing written; the placement in memory follows the window.
  EXPECT_FALSE(f.stored());
  // A held save does not count as a change itself.
  EXPECT_EQ(f.state().generation.load(), 1u);
  EXPECT_EQ(f.placement(), (Placement{{100, 50, 1200, 800}, true, false}));

  // The end of the hold schedules one debounced save of the window as it is then.
  release_window_placement_saves(*f.app, "main", f.app->shared_state<MainWindowPlacement>());
  f.clock->wait_for(2, 1);
  // The release counts as a change of its own, so it needs no further window event to get the held
  // placement written.
  EXPECT_EQ(f.state().generation.load(), 2u);
  EXPECT_FALSE(f.stored());
  f.clock->advance(kPlacementSaveDelay);
  f.clock->wait_for(2, 0);
  while (f.state().save_pending.load()) std::this_thread::yield();
  EXPECT_EQ(f.stored(), kMaximizedJson);
  EXPECT_TRUE(f.warnings().empty());
}

TEST(WindowState, CloseAndExitRequestsSaveAtOnceWhileTheSavesAreHeld) {
  using Request = std::function<void(Fixture&)>;
  // These two save directly and may be the last chance to do so; the hold applies to debounced
  // saves and does not delay them.
  const std::pair<const char*, Request> cases[] = {
      {"close request", [](Fixture& f) { f.event(shell::WindowEvent::Kind::CloseRequested); }},
      {"exit request",
       [](Fixture& f) {
         save_main_window_placement_on_exit(*f.app, shell::RunEvent{shell::RunEvent::Kind::ExitRequested, std::nullopt});
       }},
  };
  for (const auto& [rule, request] : cases) {
    Fixture f;
    f.restore();
    hold_window_placement_saves(f.state());
    f.script(kMaximized);
    request(f);
    EXPECT_EQ(f.stored(), kMaximizedJson) << rule;
  }
}

TEST(WindowState, ASaveWaitingForTheDatabaseSeesAHoldStartedUnderIt) {
  Fixture f;
  f.restore();
  // The restore has already read the scale, so the test waits for the count to go beyond this
  // value.
  const std::size_t scale_reads = f.geometry().count(shell::GeometryOp::ScaleFactor);
  f.event(shell::WindowEvent::Kind::Moved);
  f.clock->wait_for(1, 1);
  // As a restore plan does: the hold starts while Db is held, and the save came due meanwhile.
  f.app->state<db::Db>().with([&](sql::Connection&) {
    // The save comes due while this callback still holds Db. The thread can read the window but
    // cannot write until the callback returns.
    f.clock->advance(kPlacementSaveDelay);
    // The scale is the save's last window read; from there it goes for the placement lock, then Db.
    while (f.geometry().count(shell::GeometryOp::ScaleFactor) == scale_reads) std::this_thread::yield();
    // Set after the save has read the window and before Db is free. A save that looked for a hold
    // before taking Db and not again afterwards could miss this one and write the row.
    hold_window_placement_saves(f.state());
  });
  while (f.state().save_pending.load()) std::this_thread::yield();
  EXPECT_FALSE(f.stored());
}

// ---- exit and setup -------------------------------------------------------------------------------

TEST(WindowState, ExitRequestSavesWhenWindowAndStateExist) {
  Fixture f;
  shell::RunEvent exit_requested{shell::RunEvent::Kind::ExitRequested, std::nullopt};
  save_main_window_placement_on_exit(*f.app, exit_requested);  // before the restore: no state
  // Without the state the request is ignored before the window is even read.
  EXPECT_TRUE(f.geometry().calls().empty());
  f.restore();
  shell::RunEvent final_exit{shell::RunEvent::Kind::Exit, 0};
  // The final Exit event does not save; the request before it is the moment for that.
  save_main_window_placement_on_exit(*f.app, final_exit);
  EXPECT_FALSE(f.stored());
  // The fourth value marks the window as minimized, so the save writes the bounds kept from the
  // restore and not the parking position.
  f.script(shell::ScriptedWindow{{-32000, -32000}, {160, 30}, 1.0, true});  // minimized at exit
  save_main_window_placement_on_exit(*f.app, exit_requested);
  EXPECT_EQ(f.stored(), R"({"normal":{"x":100,"y":50,"width":1200.0,"height":800.0},"maximized":false,"fullscreen":false})");
  EXPECT_TRUE(f.state().exit_saved.load());
}

TEST(WindowState, SetupAndExitUseThePlacement) {
  // No database here, since setup opens its own.
  Fixture f({main_config()}, false);
  // The saved placement, in the database that setup opens.
  {
    // The path has to match the data directory that setup derives from the fixture's environment.
    // The scope closes this connection before setup opens the file.
    db::OpenedDatabase db = db::open_database(f.dir.path() / "data" / "com.quiremark.app");
    auto st = db.connection.prepare(
        "INSERT INTO app_kv (key, value_json, updated_at) VALUES ('device:main-window-placement', ?1, 'x')");
    st.bind(1, R"({"normal":{"x":4000,"y":100,"width":800,"height":600},"maximized":true,"fullscreen":false})").run();
  }
  const app::DesktopSeams defaults = app::default_desktop_seams();
  // The two default seams are tested for being set before they are copied, so an unset one fails
  // here and not as a missing effect later.
  ASSERT_TRUE(defaults.restore_window_bounds);
  ASSERT_TRUE(defaults.exit.save_main_window_placement_on_exit);
  // The other seams stay empty, which keeps the rest of the desktop setup out of this test.
  app::DesktopSeams seams;
  seams.restore_window_bounds = defaults.restore_window_bounds;
  app::setup_desktop_app(*f.app, seams);
  // Off-screen and below the minimum: fitted onto the primary work area at 900 x 600.
  EXPECT_EQ(f.set_calls(), (std::vector<std::string>{"set_size main 900x600", "set_position main 1020,100",
                                                     "maximize main"}));
  EXPECT_EQ(f.host.window_ops(), (std::vector<std::pair<std::string, shell::WindowOp>>{{"main", shell::WindowOp::Show},
                                                                               {"main", shell::WindowOp::Focus}}));
  // The run-event callback saves on an exit request before the coordination decides.
  app::ExitSeams exit_seams;
  exit_seams.save_main_window_placement_on_exit = defaults.exit.save_main_window_placement_on_exit;
  shell::RunEvent exit_requested{shell::RunEvent::Kind::ExitRequested, 0};
  app::handle_run_event(*f.app, exit_requested, exit_seams);
  // The row now holds the fitted bounds, not the 4000 and 800 it was read with, and the maximized
  // flag is kept.
  EXPECT_EQ(f.stored(),
            R"({"normal":{"x":1020,"y":100,"width":900.0,"height":600.0},"maximized":true,"fullscreen":false})");
}

TEST(WindowState, TheConfiguredMinimumReachesTheShell) {
  context::WindowSettings settings;
  settings.min_width = 900;
  settings.min_height = 600;
  const shell::WindowSpec window_spec = shell::window_spec_from_settings(settings);
  EXPECT_EQ(window_spec.min_width, 900.0);
  EXPECT_EQ(window_spec.min_height, 600.0);
  // An unset minimum stays empty and does not turn into 0.
  EXPECT_FALSE(shell::window_spec_from_settings(context::WindowSettings{}).min_width);
}

TEST(AppWindowListeners, RunTimeListenersHearOnlyTheirWindowAfterTheBuildersOnes) {
  shell::ScriptedHost host;
  // Declared before the app, because the listeners keep references to it for as long as the app
  // holds them.
  std::vector<std::string> heard;
  testing::TempDir dir;
  auto app = shell::AppBuilder()
                 .env(shell::testing::xdg_env(dir.path()))
                 .on_window_event([&](shell::App&, std::string_view label, const shell::WindowEvent&) {
                   heard.push_back("builder " + std::string(label));
                 })
                 .build(shell::ShellConfig{"com.quiremark.app", shell::testing::kTestOrigin, {}, {}}, host);
  // Adds to the listener list while that list is being run through. The new listener must not hear
  // the current event, so "main 3" is absent from the expected list.
  app->listen_window("main", [&](shell::App& a, std::string_view label, const shell::WindowEvent&) {
    heard.push_back("main 1 " + std::string(label));
    // A listener may add listeners; they hear the next event.
    a.listen_window("main", [&](shell::App&, std::string_view, const shell::WindowEvent&) { heard.push_back("main 3"); });
  });
  app->listen_window("main", [&](shell::App&, std::string_view, const shell::WindowEvent&) { heard.push_back("main 2"); });
  // Reaches the builder's listener, which hears events of both windows, but neither of those
  // registered for "main".
  app->window_event("other", shell::WindowEvent{shell::WindowEvent::Kind::Moved});
  app->window_event("main", shell::WindowEvent{shell::WindowEvent::Kind::Moved});
  EXPECT_EQ(heard, (std::vector<std::string>{"builder other", "builder main", "main 1 main", "main 2"}));
}

}  // namespace
}  // namespace qm::desktop
