#include "shell/auto_sync_notice.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

#include "shell/languages.hpp"
#include "util/text.hpp"

namespace velkar::shell {
namespace {

struct Texts {
    std::string_view title, updated, notUpdated, failedSeries, refusedSeries, fetched, staleSeries;
};

// Counted forms ("Files updated: 3") avoid per-language plural rules.
// In the order of kLanguages.
constexpr std::array<Texts, kLanguages.size()> kTexts = {{
    {"Velkar auto-sync", "Files updated: {} ({})", "Files not updated: {}", "Failed series: {}",
     "Refused, the signature does not check out: {}", "Fetched from the server: {} of {}",
     "Not updated yet, the server or its CDN served an older publish: {}"},
    {"Velkar Auto-Sync", "Aktualisierte Dateien: {} ({})", "Nicht aktualisierte Dateien: {}",
     "Fehlgeschlagene Serien: {}", "Abgelehnt, die Signatur stimmt nicht: {}", "Vom Server geladen: {} von {}",
     "Noch nicht aktualisiert, der Server oder sein CDN lieferte eine ältere Veröffentlichung: {}"},
    {"Velkar sincronización automática", "Archivos actualizados: {} ({})", "Archivos sin actualizar: {}",
     "Series con error: {}", "Rechazadas, la firma no es válida: {}", "Descargado del servidor: {} de {}",
     "Aún sin actualizar, el servidor o su CDN entregó una publicación anterior: {}"},
    {"Velkar synchronisation automatique", "Fichiers mis à jour : {} ({})", "Fichiers non mis à jour : {}",
     "Séries en échec : {}", "Refusées, la signature n’est pas valable : {}", "Téléchargé du serveur : {} sur {}",
     "Pas encore mises à jour, le serveur ou son CDN a fourni une publication plus ancienne : {}"},
    {"Velkar automatikus szinkronizálás", "Frissített fájlok: {} ({})", "Nem frissített fájlok: {}",
     "Sikertelen sorozatok: {}", "Elutasítva, az aláírás nem stimmel: {}", "Letöltve a szerverről: {}, összesen {}",
     "Még nincs frissítve, a szerver vagy a CDN-je egy régebbi kiadást adott: {}"},
    {"Velkar automatische synchronisatie", "Bijgewerkte bestanden: {} ({})", "Niet bijgewerkte bestanden: {}",
     "Mislukte series: {}", "Geweigerd, de handtekening klopt niet: {}", "Opgehaald van de server: {} van {}",
     "Nog niet bijgewerkt, de server of zijn CDN leverde een oudere publicatie: {}"},
}};

}  // namespace

std::optional<DesktopNotice> autoSyncNotice(std::string_view lang, int filesUpdated, int filesFailed,
                                            const std::vector<std::string>& updatedSeries,
                                            const std::vector<std::string>& failedSeries,
                                            const std::vector<std::string>& refusedSeries, std::int64_t bytesUpdated,
                                            std::int64_t bytesFetched, const std::vector<std::string>& staleSeries) {
    if (filesUpdated <= 0 && filesFailed <= 0 && failedSeries.empty() && refusedSeries.empty() && staleSeries.empty())
        return std::nullopt;
    const Texts& t = kTexts[languageIndex(lang)];
    std::vector<std::string> lines;
    if (filesUpdated > 0)
        lines.push_back(fmt::format(fmt::runtime(t.updated), filesUpdated, fmt::join(updatedSeries, ", ")));
    if (filesUpdated > 0 && bytesFetched >= 0 && bytesFetched < bytesUpdated)
        lines.push_back(fmt::format(fmt::runtime(t.fetched), util::formatBytes(bytesFetched), util::formatBytes(bytesUpdated)));
    if (filesFailed > 0) lines.push_back(fmt::format(fmt::runtime(t.notUpdated), filesFailed));
    if (!failedSeries.empty())
        lines.push_back(fmt::format(fmt::runtime(t.failedSeries), fmt::join(failedSeries, ", ")));
    if (!refusedSeries.empty())
        lines.push_back(fmt::format(fmt::runtime(t.refusedSeries), fmt::join(refusedSeries, ", ")));
    if (!staleSeries.empty())
        lines.push_back(fmt::format(fmt::runtime(t.staleSeries), fmt::join(staleSeries, ", ")));
    DesktopNotice n;
    n.title = t.title;
    n.text = fmt::format("{}", fmt::join(lines, "\n"));
    n.logPrefix = "autosync: ";
    return n;
}

}  // namespace velkar::shell
