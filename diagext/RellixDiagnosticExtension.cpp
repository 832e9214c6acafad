/*
 * Exports a copy of the database as a single attachment for the diagnostics host. A request loads
 * the database, takes its first persistent store, clears any leftover copy from a private
 * temporary directory and migrates the store to a new file there. Each step that fails logs its
 * reason and ends the export, and the host then receives an empty list. The steps run under one
 * mutex because the target name is fixed.
 */
#include "diagext/RellixDiagnosticExtension.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/cavelle/FileUrl.h"
#include "platform/tandrel/Ossary.h"
#include "platform/tandrel/QyDatabase.h"
#include "platform/tandrel/QyStoreDescription.h"

namespace {

constexpr std::string_view kExportPrefix = "-[RellixDiagnosticExtension exportedDatabaseAttachment]";
constexpr char kExportedDatabaseName[] = "Rellix.sqlite";

// Puts the method prefix before the text, so the export's lines can be found together in the log.
void Log(oslog::LogType type, std::string_view text) {
  std::string line(kExportPrefix);
  line += ' ';
  line += text;
  RellixExtensionLog().send(type, line);
}

void LogDefault(std::string_view text) {
  Log(oslog::LogType::kDefault, text);
}
void LogError(std::string_view text) {
  Log(oslog::LogType::kError, text);
}

// A failure to get the store description is passed on as its status, so the caller logs both kinds
// of failure in one place.
StatusOr<std::unique_ptr<tandrel::QyDatabase>> LoadDatabase() {
  StatusOr<tandrel::QyStoreDescription> description = tandrel::QyStoreDescription::qy_rellixConfiguration();
  if (!description) return description.status();
  return tandrel::QyDatabase::createWithStoreDescription(*description, /*runMigrationsIfNecessary=*/true,
                                                         /*useLockFile=*/true);
}

}  // namespace

const oslog::SystemLog& RellixExtensionLog() {
  // Looked up on the first call and kept; the language makes this initialisation happen once even
  // with several threads.
  static const oslog::SystemLog& log = oslog::SystemLog::forCategory(QyLogSubsystem, "DiagnosticExtension");
  return log;
}

std::vector<cavelle::CvAttachmentItem> RellixDiagnosticExtension::attachmentsForParameters(
    const cavelle::CvParameters&) {
  std::optional<cavelle::CvAttachmentItem> attachment = exportedDatabaseAttachment();
  if (!attachment) return {};
  return {std::move(*attachment)};
}

std::optional<cavelle::CvAttachmentItem> RellixDiagnosticExtension::exportedDatabaseAttachment() {
  // Every export writes the one file name, so two at once would write
  // through each other's copy.
  static std::mutex exporting;
  std::lock_guard hold(exporting);

  LogDefault("Loading database");
  StatusOr<std::unique_ptr<tandrel::QyDatabase>> database = LoadDatabase();
  if (!database) {
    LogError("Unable to load database: " + database.status().describe());
    return std::nullopt;
  }
  // The coordinator and stores are plain pointers reached through database, which must stay in
  // scope until the copy is done. A null coordinator is treated like an empty store list.
  tandrel::QyPersistentStoreCoordinator* coordinator = (*database)->context().persistentStoreCoordinator();
  std::vector<tandrel::QyPersistentStore*> stores =
      coordinator ? coordinator->persistentStores() : std::vector<tandrel::QyPersistentStore*>{};
  if (stores.empty()) {
    LogError("Unable to load persistent store from database");
    return std::nullopt;
  }

  // The copy holds the user's data under a fixed name: only a directory no
  // one else can reach into will do, never a shared one.
  StatusOr<cavelle::FileUrl> temporaryDirectory = cavelle::PrivateTemporaryDirectory();
  if (!temporaryDirectory) {
    LogError("Unsafe temporary directory for the exported database: " +
             temporaryDirectory.status().describe());
    return std::nullopt;
  }
  cavelle::FileUrl target = temporaryDirectory->URLByAppendingPathComponent(kExportedDatabaseName);
  // A copy left by an earlier export is removed first, and if that fails the export stops instead
  // of writing onto the old file.
  if (target.checkResourceIsReachable()) {
    LogDefault("Found existing exported database at " + target.description() + ". Removing it.");
    if (Status removed = cavelle::RemoveItemAtURL(target); !removed) {
      LogError("Failed to remove existing database: " + removed.describe());
      return std::nullopt;
    }
  }

  // In DELETE mode SQLite uses a rollback journal that goes away after each transaction, not a
  // separate write-ahead log. The attachment names just one path, so the data has to be complete
  // in that file.
  tandrel::QyStoreOptions options = {{tandrel::kQySQLitePragmasOption, {{"journal_mode", "DELETE"}}}};
  LogDefault("Saving a copy of the database to " + target.description());
  // Only the first store is copied; the check for an empty list above also guarantees a
  // coordinator here.
  StatusOr<tandrel::QyPersistentStore*> copy =
      coordinator->migratePersistentStore(*stores.front(), target, options, tandrel::QyStoreType::kSQLite);
  if (!copy) {
    LogError("Failed to copy database: " + copy.status().describe());
    return std::nullopt;
  }

  cavelle::CvAttachmentItem attachment = cavelle::CvAttachmentItem::attachmentWithPathURL(target);
  attachment.setShouldCompress(true);
  // Marks the exported copy for deletion on attaching, since it is only a temporary duplicate.
  attachment.setDeleteOnAttach(true);
  return attachment;
}
