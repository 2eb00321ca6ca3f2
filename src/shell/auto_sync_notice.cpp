/*
 * Turns the counters and series lists of one auto-sync cycle into a single desktop notice, or into
 * nothing when there is nothing to report. The language code picks one row of a constant table of
 * format strings, and each non-empty result adds one line from that row. The lines keep a fixed
 * order: updates first, then failures, then changes to the installation. They are joined into the
 * notice's text at the end. Nothing is kept between calls.
 */
#include "shell/auto_sync_notice.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

#include "shell/languages.hpp"
#include "util/text.hpp"

namespace velkar::shell {
namespace {

// One language's format strings. kTexts fills the members by position, so moving a member here
// means moving the same string in every row. The compiler can't notice a swap, since all of them
// are string views.
struct Texts {
    // updated takes a count and then a list of series, fetched takes the fetched size and then the
    // total. The title has no placeholder and the others have one. Translations must keep the
    // number and order of the placeholders, because the arguments are passed in that order.
    std::string_view title, updated, notUpdated, failedSeries, refusedSeries, fetched, staleSeries;
    std::string_view removed, keptAside, restored;
};

// Counted forms ("Files updated: 3") avoid per-language plural rules.
// In the order of kLanguages.
constexpr std::array<Texts, kLanguages.size()> kTexts = {{
    {"Velkar auto-sync", "Files updated: {} ({})", "Files not updated: {}", "Failed series: {}",
     "Refused, the signature does not check out: {}", "Fetched from the server: {} of {}",
     "Not updated yet, the server or its CDN served an older publish: {}",
     "Removed, the series dropped them: {}", "Kept aside in the backup folder: {}", "Originals restored: {}"},
    {"Velkar Auto-Sync", "Aktualisierte Dateien: {} ({})", "Nicht aktualisierte Dateien: {}",
     "Fehlgeschlagene Serien: {}", "Abgelehnt, die Signatur stimmt nicht: {}", "Vom Server geladen: {} von {}",
     "Noch nicht aktualisiert, der Server oder sein CDN lieferte eine ältere Veröffentlichung: {}",
     "Entfernt, die Serie führt sie nicht mehr: {}", "Im Sicherungsordner aufbewahrt: {}",
     "Originale wiederhergestellt: {}"},
    {"Velkar sincronización automática", "Archivos actualizados: {} ({})", "Archivos sin actualizar: {}",
     "Series con error: {}", "Rechazadas, la firma no es válida: {}", "Descargado del servidor: {} de {}",
     "Aún sin actualizar, el servidor o su CDN entregó una publicación anterior: {}",
     "Eliminados, la serie ya no los incluye: {}", "Guardados en la carpeta de copias: {}", "Originales restaurados: {}"},
    {"Velkar synchronisation automatique", "Fichiers mis à jour : {} ({})", "Fichiers non mis à jour : {}",
     "Séries en échec : {}", "Refusées, la signature n’est pas valable : {}", "Téléchargé du serveur : {} sur {}",
     "Pas encore mises à jour, le serveur ou son CDN a fourni une publication plus ancienne : {}",
     "Supprimés, la série ne les contient plus : {}", "Mis de côté dans le dossier de sauvegarde : {}",
     "Originaux restaurés : {}"},
    {"Velkar automatikus szinkronizálás", "Frissített fájlok: {} ({})", "Nem frissített fájlok: {}",
     "Sikertelen sorozatok: {}", "Elutasítva, az aláírás nem stimmel: {}", "Letöltve a szerverről: {}, összesen {}",
     "Még nincs frissítve, a szerver vagy a CDN-je egy régebbi kiadást adott: {}",
     "Törölve, a sorozat már nem tartalmazza: {}", "Félretéve a mentési mappába: {}", "Visszaállított eredetik: {}"},
    {"Velkar automatische synchronisatie", "Bijgewerkte bestanden: {} ({})", "Niet bijgewerkte bestanden: {}",
     "Mislukte series: {}", "Geweigerd, de handtekening klopt niet: {}", "Opgehaald van de server: {} van {}",
     "Nog niet bijgewerkt, de server of zijn CDN leverde een oudere publicatie: {}",
     "Verwijderd, de serie heeft ze laten vallen: {}", "Opzij gelegd in de back-upmap: {}", "Originelen teruggezet: {}"},
}};

}  // namespace

std::optional<DesktopNotice> autoSyncNotice(std::string_view lang, int filesUpdated, int filesFailed,
                                            const std::vector<std::string>& updatedSeries,
                                            const std::vector<std::string>& failedSeries,
                                            const std::vector<std::string>& refusedSeries, std::int64_t bytesUpdated,
                                            std::int64_t bytesFetched, const std::vector<std::string>& staleSeries,
                                            const InstallationChanges& changes) {
    // Negative counts are treated like 0, here and where the lines are built.
    const bool changed = changes.removed > 0 || changes.keptAside > 0 || changes.restored > 0;
    // Each condition tested here has a line of its own below, so past this point the text has at
    // least one line. A new kind of result needs both: its test here and its line below.
    if (filesUpdated <= 0 && filesFailed <= 0 && failedSeries.empty() && refusedSeries.empty() && staleSeries.empty() &&
        !changed)
        return std::nullopt;
    // The index is not checked here, so it must stay below kLanguages.size(). A table with fewer
    // rows than languages would still compile, with empty strings for the last ones.
    const Texts& t = kTexts[languageIndex(lang)];
    std::vector<std::string> lines;
    // The format is chosen at run time, hence fmt::runtime: placeholders are not checked during
    // compilation, and one without an argument throws when the notice is built. With 3 files from
    // series A and B, the English line reads "Files updated: 3 (A, B)".
    if (filesUpdated > 0)
        lines.push_back(fmt::format(fmt::runtime(t.updated), filesUpdated, fmt::join(updatedSeries, ", ")));
    // Shown only if part of the data did not come from the server: 400 of 1000 bytes gives a line,
    // 1000 of 1000 does not. The default sizes of 0 and 0 give none either, and a negative fetched
    // size suppresses it.
    if (filesUpdated > 0 && bytesFetched >= 0 && bytesFetched < bytesUpdated)
        lines.push_back(fmt::format(fmt::runtime(t.fetched), util::formatBytes(bytesFetched), util::formatBytes(bytesUpdated)));
    if (filesFailed > 0) lines.push_back(fmt::format(fmt::runtime(t.notUpdated), filesFailed));
    if (!failedSeries.empty())
        lines.push_back(fmt::format(fmt::runtime(t.failedSeries), fmt::join(failedSeries, ", ")));
    if (!refusedSeries.empty())
        lines.push_back(fmt::format(fmt::runtime(t.refusedSeries), fmt::join(refusedSeries, ", ")));
    if (!staleSeries.empty())
        lines.push_back(fmt::format(fmt::runtime(t.staleSeries), fmt::join(staleSeries, ", ")));
    // The pairs fix the order of these lines, and each count must stay beside its own text.
    for (auto [count, text] : {std::pair{changes.removed, t.removed}, std::pair{changes.keptAside, t.keptAside},
                               std::pair{changes.restored, t.restored}})
        if (count > 0) lines.push_back(fmt::format(fmt::runtime(text), count));
    DesktopNotice n;
    n.title = t.title;
    n.text = fmt::format("{}", fmt::join(lines, "\n"));
    n.logPrefix = "autosync: ";
    return n;
}

}  // namespace velkar::shell
