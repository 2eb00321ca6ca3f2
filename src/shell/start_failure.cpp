/*
 * Turns a start failure into a title and a text in the user's language and hands both to a
 * platform error window. The texts form a table with one row per language: languageIndex picks the
 * row, and the kind of failure picks the sentence within it. Composing and showing are separate
 * steps, so the language is settled before the window opens and the second step only passes
 * strings on. No state is kept between calls.
 */
#include "shell/start_failure.hpp"

#include <fmt/format.h>

#include <array>

#include "platform/error_message.hpp"
#include "shell/languages.hpp"

namespace velkar::shell {
namespace {

// Rows are filled by position, so the order of these fields is the order of the strings in each
// row. A language added to kLanguages needs its row at the same place here: a missing last row
// still compiles and leaves its views empty, while a surplus row does not compile.
struct Texts {
    std::string_view title;
    // This and portInvalid are fmt patterns, so a literal brace in a translation must be doubled.
    // The numbered {0} lets each language put the port where its grammar wants it.
    std::string_view portUnavailable;  // {0}: the port
    std::string_view portInvalid;      // {0}: the port text
    // Copied as it is and not formatted, so a placeholder here would show up literally.
    std::string_view other;
    // Carries its own trailing space, because the detail is appended directly after it.
    std::string_view details;
};

// In the order of kLanguages.
constexpr std::array<Texts, kLanguages.size()> kTexts = {{
    {"Velkar could not start",
     "Port {0} is in use by another program or reserved by Windows (Hyper-V, WSL 2 and Docker reserve port "
     "ranges), so Velkar's page can't be served.\n\nTo choose another port, set the user environment variable "
     "VELKAR_PORT to a free port (for example 8788) and start Velkar again.",
     "\"{0}\" is not a port number. Set the environment variable VELKAR_PORT to a number from 1 to 65535 (for "
     "example 8787) and start Velkar again.",
     "Velkar could not start.", "Details: "},
    {"Velkar konnte nicht starten",
     "Port {0} wird von einem anderen Programm benutzt oder ist von Windows reserviert (Hyper-V, WSL 2 und Docker "
     "reservieren Portbereiche), daher kann Velkar seine Seite nicht bereitstellen.\n\nUm einen anderen Port zu "
     "wählen, setze die Benutzer-Umgebungsvariable VELKAR_PORT auf einen freien Port (zum Beispiel 8788) und "
     "starte Velkar erneut.",
     "„{0}“ ist keine Portnummer. Setze die Umgebungsvariable VELKAR_PORT auf eine Zahl von 1 bis 65535 (zum "
     "Beispiel 8787) und starte Velkar erneut.",
     "Velkar konnte nicht starten.", "Details: "},
    {"Velkar no se pudo iniciar",
     "El puerto {0} lo usa otro programa o Windows lo tiene reservado (Hyper-V, WSL 2 y Docker reservan rangos de "
     "puertos), así que Velkar no puede servir su página.\n\nPara elegir otro puerto, define la variable de entorno "
     "de usuario VELKAR_PORT con un puerto libre (por ejemplo 8788) y vuelve a iniciar Velkar.",
     "«{0}» no es un número de puerto. Define la variable de entorno VELKAR_PORT con un número de 1 a 65535 (por "
     "ejemplo 8787) y vuelve a iniciar Velkar.",
     "Velkar no se pudo iniciar.", "Detalles: "},
    {"Velkar n’a pas pu démarrer",
     "Le port {0} est utilisé par un autre programme ou réservé par Windows (Hyper-V, WSL 2 et Docker réservent des "
     "plages de ports) : Velkar ne peut pas servir sa page.\n\nPour choisir un autre port, définissez la variable "
     "d’environnement utilisateur VELKAR_PORT sur un port libre (par exemple 8788) et redémarrez Velkar.",
     "« {0} » n’est pas un numéro de port. Définissez la variable d’environnement VELKAR_PORT sur un nombre de 1 à "
     "65535 (par exemple 8787) et redémarrez Velkar.",
     "Velkar n’a pas pu démarrer.", "Détails : "},
    {"A Velkar nem tudott elindulni",
     "A(z) {0} portot egy másik program használja, vagy a Windows lefoglalta (a Hyper-V, a WSL 2 és a Docker "
     "porttartományokat foglal le), ezért a Velkar nem tudja kiszolgálni az oldalát.\n\nMásik port választásához "
     "állítsd a VELKAR_PORT felhasználói környezeti változót egy szabad portra (például 8788), és indítsd újra a "
     "Velkart.",
     "A(z) „{0}” nem portszám. Állítsd a VELKAR_PORT környezeti változót egy 1 és 65535 közötti számra (például "
     "8787), és indítsd újra a Velkart.",
     "A Velkar nem tudott elindulni.", "Részletek: "},
    {"Velkar kon niet starten",
     "Poort {0} wordt door een ander programma gebruikt of is door Windows gereserveerd (Hyper-V, WSL 2 en Docker "
     "reserveren poortbereiken), dus Velkar kan zijn pagina niet aanbieden.\n\nKies een andere poort: zet de "
     "omgevingsvariabele VELKAR_PORT van de gebruiker op een vrije poort (bijvoorbeeld 8788) en start Velkar "
     "opnieuw.",
     "\"{0}\" is geen poortnummer. Zet de omgevingsvariabele VELKAR_PORT op een getal van 1 tot 65535 "
     "(bijvoorbeeld 8787) en start Velkar opnieuw.",
     "Velkar kon niet starten.", "Details: "},
}};

}  // namespace

StartFailureMessage startFailureMessage(std::string_view language, StartFailure kind, std::string_view port,
                                        std::string_view detail) {
    const Texts& t = kTexts[languageIndex(language)];
    std::string text;
    // fmt::runtime is needed because the pattern is chosen while running, which also means that a
    // malformed pattern throws here instead of failing to compile. The port stays text throughout,
    // so PortInvalid can quote what was set: "abc" gives "abc" in quotes, followed by "is not a
    // port number."
    switch (kind) {
        case StartFailure::PortUnavailable: text = fmt::format(fmt::runtime(t.portUnavailable), port); break;
        case StartFailure::PortInvalid: text = fmt::format(fmt::runtime(t.portInvalid), port); break;
        case StartFailure::Other: text = std::string(t.other); break;
    }
    // Added after formatting, so braces in the detail are never read as placeholders. An empty
    // detail leaves out the blank line and the label too.
    if (!detail.empty()) text += "\n\n" + std::string(t.details) + std::string(detail);
    return {std::string(t.title), std::move(text)};
}

void showStartFailure(const StartFailureMessage& message) { platform::showErrorMessage(message.title, message.text); }

}  // namespace velkar::shell
