// The main window's start and end around its work: the library opens on a
// worker (a failure is shown and closes the window); closing while work runs
// asks it to stop and waits for it, so that nothing of the window runs on
// afterwards and the library file is left whole; work stuck on a model server
// is let go after a bound.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QTest>

#include "app_fixture.h"
#include "shell/brand.h"
#include "support/fake_model_server.h"
#include "ui/worker.h"

namespace tarnwick::ui {
namespace {

using testing::AppFixture;
using testing::wait_until;

std::string text_of(QLabel* l) { return l->text().toStdString(); }

// One answer of `sql` on the library file, read by a connection of its own.
std::string query_text(const std::filesystem::path& db, const char* sql) {
  sqlite3* handle = nullptr;
  std::string out;
  if (sqlite3_open(db.c_str(), &handle) == SQLITE_OK) {
    sqlite3_busy_timeout(handle, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, sql, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      out = text ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(handle);
  return out;
}

using CloseTest = AppFixture;

TEST_F(CloseTest, ALibraryThatCannotBeOpenedIsShownAndClosesTheWindow) {
  std::filesystem::create_directories(dir_ / "library.sqlite3");  // a folder, not a database
  DocumentsApp& app = open_app();
  ASSERT_TRUE(app.closed());
  EXPECT_FALSE(app.library_open());
  ASSERT_EQ(error_boxes_.size(), 1u);
  EXPECT_EQ(error_boxes_[0].rfind(shell::app_name() + "|The library could not be opened: ", 0), 0u)
      << error_boxes_[0];
  EXPECT_NE(log_since_start().find("[App] could not open the library: "), std::string::npos);
  EXPECT_EQ(peer(app).workers().running(), 0);
  // Nothing that needs the library does anything now.
  peer(app).entry()->setText("tea");
  peer(app).run();
  peer(app).start_scan();
  peer(app).open_library();
  EXPECT_FALSE(peer(app).working());
  EXPECT_EQ(chooser_calls_, 0);
  EXPECT_EQ(peer(app).library_win(), nullptr);
}

TEST_F(CloseTest, ClosingDuringAScanStopsItAndWaitsForItBeforeTheLibraryGoes) {
  DocumentsApp& app = open_app();
  const auto docs = make_docs("docs", 400);
  ASSERT_TRUE(peer(app).library()->add_folder(docs.string()));
  peer(app).start_scan();
  ASSERT_TRUE(
      wait_until([&] { return text_of(peer(app).status_label()).rfind("Reading ", 0) == 0; }));
  ASSERT_GT(peer(app).workers().running(), 0);
  app.close();

  // The close waited for the scan, which stopped at its next file: nothing of
  // the window runs any more and nobody else holds the library.
  EXPECT_TRUE(app.closed());
  EXPECT_EQ(peer(app).workers().running(), 0);
  auto lib = peer(app).library();
  app_.reset();
  EXPECT_EQ(lib.use_count(), 1);
  QCoreApplication::processEvents();  // reports still queued go nowhere
  EXPECT_LT(lib->store().summary().documents, 403);
  lib.reset();

  // The file is whole, and every stored document has all of its passages.
  const auto db = dir_ / "library.sqlite3";
  EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(query_text(db,
                       "SELECT count(*) FROM documents d WHERE chunk_count != "
                       "(SELECT count(*) FROM chunks c WHERE c.doc_id = d.id)"),
            "0");
  // The next start reads the same library and finishes the scan.
  DocumentsApp& again = open_app();
  peer(again).start_scan();
  ASSERT_TRUE(wait_idle(60000));
  EXPECT_EQ(peer(again).library()->store().summary().documents, 403);
}

TEST_F(CloseTest, WorkWaitingOnAModelServerIsLetGoAfterTheBoundAndShowsNothing) {
  auto server = std::make_unique<testing::FakeModelServer>();
  server->set_models({"llama3.1:8b"});
  testing::FakeReply held;
  held.never_answer = true;  // until the server stops
  server->set("/api/chat", held);
  auto s = base_settings();
  s["answer_backend"] = "ollama";
  s["ollama_url"] = server->url();
  write_settings(s);

  DocumentsApp& app = open_app();
  register_and_scan(make_docs("docs"));
  peer(app).entry()->setText("how to brew green tea");
  peer(app).run();
  ASSERT_TRUE(wait_until([&] { return server->count("/api/chat") == 1; }, 20000));

  EXPECT_EQ(text_of(peer(app).status_label()), "Reading your library\u2026");
  peer(app).close_wait() = std::chrono::milliseconds(100);
  app.close();
  EXPECT_TRUE(app.closed());
  EXPECT_EQ(peer(app).workers().running(), 1);  // still waiting on the server, let go
  EXPECT_GE(live_workers(), 1);
  auto lib = peer(app).library();
  // Once the model server goes the answer ends; it shows nothing and only
  // then lets go of the library.
  server.reset();
  ASSERT_TRUE(wait_until([&] { return peer(app).workers().running() == 0; }, 20000));
  QCoreApplication::processEvents();
  EXPECT_EQ(text_of(peer(app).status_label()), "Reading your library\u2026");
  EXPECT_TRUE(app.source_cards().empty());
  EXPECT_FALSE(peer(app).answered());
  EXPECT_EQ(lib.use_count(), 2);  // this test's copy and the window's
  app_.reset();
  EXPECT_EQ(lib.use_count(), 1);
}

}  // namespace
}  // namespace tarnwick::ui
