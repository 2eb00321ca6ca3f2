/*
 * Builds a short desktop notice from the file counts and series names of an auto-sync cycle, using
 * a table with one row of format strings per language. A cycle without updates or failures yields
 * no notice.
 */
#include "shell/autosync_notice.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

#include "shell/languages.hpp"

namespace velkar::shell {
namespace {

// Filled by position in kTexts, so the order of the members must match that of the strings in each
// row.
struct Texts {
    std::string_view title, updated, notUpdated, failedSeries;
};

// Counted forms ("Files updated: 3") avoid per-language plural rules.
// In the order of kLanguages.
constexpr std::array<Texts, kLanguages.size()> kTexts = {{
    {"Velkar auto-sync", "Files updated: {} ({})", "Files not updated: {}", "Failed series: {}"},
    {"Velkar Auto-Sync", "Aktualisierte Dateien: {} ({})", "Nicht aktualisierte Dateien: {}",
     "Fehlgeschlagene Serien: {}"},
    {"Velkar sincronización automática", "Archivos actualizados: {} ({})", "Archivos sin actualizar: {}",
     "Series con error: {}"},
    {"Velkar synchronisation automatique", "Fichiers mis à jour : {} ({})", "Fichiers non mis à jour : {}",
     "Séries en échec : {}"},
    {"Velkar automatikus szinkronizálás", "Frissített fájlok: {} ({})", "Nem frissített fájlok: {}",
     "Sikertelen sorozatok: {}"},
    {"Velkar automatische synchronisatie", "Bijgewerkte bestanden: {} ({})", "Niet bijgewerkte bestanden: {}",
     "Mislukte series: {}"},
}};

}  // namespace

std::optional<DesktopNotice> autoSyncNotice(std::string_view lang, int filesUpdated, int filesFailed,
                                            const std::vector<std::string>& updatedSeries,
                                            const std::vector<std::string>& failedSeries) {
    // Each of these three conditions adds its own line below, so a notice that is returned never
    // has an empty text.
    if (filesUpdated <= 0 && filesFailed <= 0 && failedSeries.empty()) return std::nullopt;
    const Texts& t = kTexts[languageIndex(lang)];
    std::vector<std::string> lines;
    // updated takes the count first and the joined names second, and translations must keep that
    // order. A count of 2 with series A gives "Files updated: 2 (A)" in English.
    if (filesUpdated > 0)
        lines.push_back(fmt::format(fmt::runtime(t.updated), filesUpdated, fmt::join(updatedSeries, ", ")));
    if (filesFailed > 0) lines.push_back(fmt::format(fmt::runtime(t.notUpdated), filesFailed));
    if (!failedSeries.empty())
        lines.push_back(fmt::format(fmt::runtime(t.failedSeries), fmt::join(failedSeries, ", ")));
    DesktopNotice n;
    n.title = t.title;
    // Joining puts line breaks only between lines, so a single result has none.
    n.text = fmt::format("{}", fmt::join(lines, "\n"));
    n.logPrefix = "autosync: ";
    return n;
}

}  // namespace velkar::shell
