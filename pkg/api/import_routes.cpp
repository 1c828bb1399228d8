// Bot export and import in the "grok-bot-export" document format.

#include "pkg/api/server.h"
#include "pkg/importer/importer.h"

namespace api {

void Server::handleImportGrok(http::ResponseWriter& w, http::Request& r) {
  // Real exports are small; a body beyond the document bound is refused
  // before it is scanned or decoded.
  if (!http::ReadBodyOrAnswer(w, r, importer::kMaxDocumentBytes)) return;
  if (r.body.empty()) return jsonError(w, 400, "empty or unreadable import body");
  // Imported bots work in the workspace itself.
  auto folder = botFolder("");
  if (!folder) return jsonError(w, 400, "import failed: " + folder.error().Text());
  auto result = importer::ImportGrokBots(r.ctx, *store_, r.body, *folder);
  if (!result) return jsonError(w, 400, "import failed: " + result.error().Text());
  if (bus_ != nullptr) {
    if (result->bots) {
      for (const auto& bot : *result->bots) broadcastBot(bot);
    }
    if (result->threads) {
      for (const auto& th : *result->threads) {
        models::ServerFrame f;
        f.kind = "thread";
        f.thread = th;
        bus_->Broadcast(std::move(f));
      }
    }
  }
  jsonResponse(w, 200, *result);
}

void Server::handleExportBot(http::ResponseWriter& w, http::Request& r) {
  auto bot = store_->GetBot(r.ctx, r.PathValue("id"));
  if (!bot) return jsonError(w, 404, "bot not found");
  jsonResponse(w, 200, importer::ExportBot(*bot));
}

}  // namespace api
