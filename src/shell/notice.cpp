/*
 * Words desktop notices in the chosen language and shows them, writing the text to the log when
 * showing fails. showNotice works in the caller's thread, while Notifier::post gives the notice a
 * thread of its own, which uses the function passed to setHost if there is one and the platform's
 * notification otherwise. Two locks keep this apart: mu_ guards the list of tasks, hostMu_ the
 * host, its context and the number of calls running in it. After close nothing more is accepted,
 * and clearHost returns only when no call into the host is left.
 */
#include "shell/notice.hpp"

#include <algorithm>
#include <array>

#include "build_settings.hpp"
#include "platform/notification.hpp"
#include "shell/languages.hpp"
#include "util/log.hpp"

namespace velkar::shell {

std::string onlinePageAddress() { return std::string(build::kOnlinePageURL); }

std::string balloonText(std::string_view language, std::string_view page) {
    // Before and after the page's address, in the order of kLanguages.
    static constexpr std::array<std::array<std::string_view, 2>, kLanguages.size()> kTexts = {{
        {"Running in background - find it in the tray. Open ", " to synchronize."},
        {"Läuft im Hintergrund - im Tray zu finden. Öffne ", " zum Synchronisieren."},
        {"Se ejecuta en segundo plano - en el área de notificación. Abre ", " para sincronizar."},
        {"Fonctionne en arrière-plan - dans la zone de notification. Ouvrez ", " pour synchroniser."},
        {"A háttérben fut - a tálcán található. Nyisd meg a ", " oldalt a szinkronizáláshoz."},
        {"Draait op de achtergrond - te vinden in het systeemvak. Open ", " om te synchroniseren."},
    }};
    // An unlisted code gets index 0 and so the English row; "fr" gets 3, the French one. A
    // language added to kLanguages without a row here would still compile and give empty text
    // around the address.
    const auto& t = kTexts[languageIndex(language)];
    std::string out(t[0]);
    out.append(page).append(t[1]);
    return out;
}

// Picks the language by its own comparisons, not through kLanguages, so a language added there
// reads as English here until it gets a branch. The std::string around the fingerprint label is
// what lets + join the pieces, as two literals can't be added.
std::string keyPinnedText(std::string_view language, bool rotated, std::string_view fingerprint) {
    const std::string fp(fingerprint);
    if (language == "de")
        return (rotated ? "Der Sync-Server signiert jetzt mit einem neuen Schlüssel, den der alte bestätigt hat. "
                        : "Der Schlüssel des Sync-Servers ist jetzt hinterlegt; nur von ihm signierte Serien werden "
                          "installiert. ") +
               std::string("Fingerabdruck: ") + fp;
    if (language == "es")
        return (rotated ? "El servidor de sincronización firma ahora con una clave nueva que la anterior confirmó. "
                        : "La clave del servidor de sincronización queda fijada; solo se instalan series firmadas con "
                          "ella. ") +
               std::string("Huella: ") + fp;
    if (language == "fr")
        return (rotated ? "Le serveur de synchronisation signe désormais avec une nouvelle clé, confirmée par "
                          "l’ancienne. "
                        : "La clé du serveur de synchronisation est désormais retenue ; seules les séries qu’elle "
                          "signe sont installées. ") +
               std::string("Empreinte : ") + fp;
    if (language == "hu")
        return (rotated ? "A szinkronszerver mostantól új kulccsal ír alá, amelyet a régi megerősített. "
                        : "A szinkronszerver kulcsa rögzítve; csak az általa aláírt sorozatok települnek. ") +
               std::string("Ujjlenyomat: ") + fp;
    if (language == "nl")
        return (rotated ? "De synchronisatieserver ondertekent nu met een nieuwe sleutel, bevestigd door de oude. "
                        : "De sleutel van de synchronisatieserver is vastgelegd; alleen series die ermee ondertekend "
                          "zijn worden geïnstalleerd. ") +
               std::string("Vingerafdruk: ") + fp;
    return (rotated ? "The sync server now signs with a new key that its old key confirmed. "
                    : "The sync server's key is now pinned; only series signed with it are installed. ") +
           std::string("Fingerprint: ") + fp;
}

namespace {

platform::Notification notification(const DesktopNotice& notice, std::string_view icon) {
    platform::Notification n;
    n.title = notice.title;
    n.text = notice.text;
    n.openOnClick = notice.openOnClick;
    n.icon = std::string(icon);
    return n;
}

// Where the desktop shows no notices.
void logInstead(const DesktopNotice& notice) {
    std::string line = notice.text;
    // Keeps a notice of several lines on one log line.
    std::replace(line.begin(), line.end(), '\n', ' ');
    util::logf("{}{}", notice.logPrefix, line);
}

}  // namespace

void showNotice(const DesktopNotice& notice, std::string_view icon, const util::Context& ctx) {
    if (!platform::showNotification(notification(notice, icon), ctx)) logInstead(notice);
}

void showStartupNotification(std::string_view icon, const std::string& localURL, std::string_view language,
                             const util::Context& ctx) {
    showNotice({balloonText(language, onlinePageAddress()), localURL}, icon, ctx);
}

Notifier::Notifier(std::string icon) : icon_(std::move(icon)), ctx_(util::Context::background().withCancel()) {}

Notifier::~Notifier() { close(); }

// Cancelling comes before the swap: a post that takes mu_ earlier has its task swapped out and
// joined here, and one that takes it later sees ctx_ done and adds nothing. A second call, such as
// the destructor's after an explicit close, finds an empty list.
void Notifier::close() {
    ctx_.cancel();
    std::list<Task> ending;
    {
        std::lock_guard lk(mu_);
        ending.swap(tasks_);
    }
    ending.clear();  // joins, without holding the lock a task's post may need
}

void Notifier::post(DesktopNotice notice) {
    std::lock_guard lk(mu_);
    if (ctx_.done()) return;
    // Tasks that have ended only need joining (which then returns at once).
    std::erase_if(tasks_, [](const Task& t) { return t.ended->load(); });
    // Shared by the list entry and the thread, which sets it as its last step, so post can drop
    // ended tasks without waiting for a notice still on show.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // The thread uses this, so the notifier must outlive it; the join in close sees to that.
    // Notice and context are copies of its own.
    tasks_.push_back({ended, std::jthread([this, notice = std::move(notice), ctx = ctx_, ended] {
                          show(notice, ctx);
                          ended->store(true);
                      })});
}

void Notifier::show(const DesktopNotice& notice, const util::Context& ctx) {
    const platform::Notification n = notification(notice, icon_);
    Show host;
    util::Context hostCtx = util::Context::background();
    {
        std::lock_guard lk(hostMu_);
        if (host_) {
            host = host_;
            hostCtx = hostCtx_;
            // Counted under the same lock that copies the host, so clearHost can't find zero while
            // a call is about to start. The call itself runs without the lock.
            ++hostCalls_;
        }
    }
    bool shown = false;
    if (host) {
        // Ends with the notifier and with the host.
        const util::Context both = ctx.withCancel();
        {
            // A context derived from ctx already ends with close; this callback passes on the
            // cancel from clearHost as well.
            const auto hostGone = hostCtx.onCancel([both] { both.cancel(); });
            shown = host(n, both);
        }
        {
            std::lock_guard lk(hostMu_);
            --hostCalls_;
        }
        hostIdle_.notify_all();
    } else {
        shown = platform::showNotification(n, ctx);
    }
    if (!shown) logInstead(notice);
}

void Notifier::setHost(Show show) {
    std::lock_guard lk(hostMu_);
    host_ = std::move(show);
    // A cancelled context stays cancelled, so a host set after clearHost needs a fresh one, or its
    // calls would begin already cancelled.
    hostCtx_ = util::Context::background().withCancel();
}

// Must not be called from inside the host function: that call is itself counted, and the wait
// would never end.
void Notifier::clearHost() {
    std::unique_lock lk(hostMu_);
    // Cleared first, so notices arriving during the wait take the platform's way and the count can
    // only fall.
    host_ = nullptr;
    hostCtx_.cancel();
    // The wait releases hostMu_, which show needs to lower the count.
    hostIdle_.wait(lk, [this] { return hostCalls_ == 0; });
}

}  // namespace velkar::shell
