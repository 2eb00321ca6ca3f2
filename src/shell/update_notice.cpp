/*
 * Builds the one-line update notice by joining a language's text pieces around the version and
 * ending with one of two hints.
 */
#include "shell/update_notice.hpp"

namespace velkar::shell {
namespace {

// The pieces hold their own spaces and full stops, since they are joined with nothing between
// them. Hungarian shows why there is a part on either side: its version comes last, followed only
// by a full stop.
struct UpdateTexts {
    std::string_view language, before, after, click, packageManager;
};

// "<before><version><after>" then one of the two hints.
constexpr UpdateTexts kTexts[] = {
    {"de", "Velkar ", " ist verfügbar.", " Klicke, um es in den Einstellungen zu installieren.",
     " Installiere es mit deiner Paketverwaltung."},
    {"es", "Velkar ", " está disponible.", " Haz clic para instalarlo desde los ajustes.",
     " Instálalo con tu gestor de paquetes."},
    {"fr", "Velkar ", " est disponible.", " Cliquez pour l'installer depuis les réglages.",
     " Installez-le avec votre gestionnaire de paquets."},
    {"hu", "Elérhető a Velkar ", ".", " Kattints ide, és telepítsd a beállításokban.",
     " Telepítsd a csomagkezelőddel."},
    {"nl", "Velkar ", " is beschikbaar.", " Klik om het via de instellingen te installeren.",
     " Installeer het met je pakketbeheerder."},
    {"en", "Velkar ", " is available.", " Click to install it from the settings.",
     " Install it with your package manager."},
};

}  // namespace

std::string updateAvailableText(std::string_view language, std::string_view version, bool installsItself) {
    // English is the fallback, so its row must stay last in the table.
    const UpdateTexts* t = &kTexts[std::size(kTexts) - 1];
    for (const auto& candidate : kTexts)
        if (candidate.language == language) t = &candidate;
    // For "en", "2.0" and installsItself this gives "Velkar 2.0 is available. Click to install it
    // from the settings."
    return std::string(t->before) + std::string(version) + std::string(t->after) +
           std::string(installsItself ? t->click : t->packageManager);
}

}  // namespace velkar::shell
