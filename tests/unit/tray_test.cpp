// The tray's and notices' own pieces: the fallback icon, the fixed-length
// UTF-16 fields, the notice texts, the menu, the quit rule, and reading
// favicons for desktops that want pixels.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/utf16z.hpp"
#include "shell/notice.hpp"
#include "shell/start_failure.hpp"
#include "shell/tray.hpp"

#ifndef _WIN32
#include <png.h>

#include "platform/linux/ico_image.hpp"
#endif

namespace velkar {
namespace {

TEST(TrayIcon, TransparentIcoHasTheFixedLayout) {
    const std::string ico = shell::makeTransparentICO16();
    // 6 bytes of file header, 16 of directory entry, 40 of bitmap header, 16 * 16 * 4 = 1024 of
    // pixels and 16 rows of 4 mask bytes: 1150.
    ASSERT_EQ(ico.size(), 1150u);
    EXPECT_EQ(ico.substr(0, 6), std::string("\0\0\1\0\1\0", 6));
    // Directory entry and bitmap header, little-endian.
    const std::string head(
        "\x10\x10\0\0\1\0\x20\0\x68\x04\0\0\x16\0\0\0"
        "\x28\0\0\0\x10\0\0\0\x20\0\0\0\1\0\x20\0\0\0\0\0\0\x04\0\0",
        40);
    // These 40 bytes are the whole directory entry and the first 24 of the bitmap header. The
    // entry gives the image size as 0x468 = 1128 (40 + 1024 + 64) and its offset as 0x16 = 22 (6 +
    // 16). The bitmap height is 32, not 16, because an ICO counts the colour rows and the mask
    // rows together.
    EXPECT_EQ(ico.substr(6, 40), head);
    EXPECT_EQ(ico.find_first_not_of('\0', 46), std::string::npos);  // resolutions, colours, pixels, mask
}

// Reads up to the first zero unit, so the field must be terminated, or this would run past its
// end.
std::u16string fieldText(const std::vector<char16_t>& f) { return std::u16string(f.data()); }

TEST(WriteUTF16Z, CutsToFieldLengthMinusOne) {
    // Needs two UTF-16 units: after six letters it fits a field of nine (6 + 2 + 1 for the
    // terminator), while a field of eight has room for just its first half.
    const std::u16string smile = u"\U0001F600";  // a surrogate pair
    struct Case {
        std::size_t field;
        std::string text;
        std::u16string want;
    } cases[] = {
        {256, std::string(300, 'a'), std::u16string(255, u'a')},  // balloon text
        {128, std::string(128, 'b'), std::u16string(127, u'b')},  // tooltip
        {64, std::string(63, 'c'), std::u16string(63, u'c')},     // title, exactly full
        {64, "Velkar", u"Velkar"},
        {8, "Läuft", u"Läuft"},
        // Pair across the cut: its first half is dropped, not left alone.
        {8, "abcdef\xF0\x9F\x98\x80", u"abcdef"},
        {9, "abcdef\xF0\x9F\x98\x80", u"abcdef" + smile},
        {4,
         "a\xFF"
         "b",
         u"a\uFFFDb"},  // invalid UTF-8
    };
    for (const auto& c : cases) {
        // Filled with x beforehand, so units that the call fails to clear show up in the check of
        // the tail.
        std::vector<char16_t> field(c.field, u'x');
        platform::writeUTF16Z(std::span<char16_t>(field), c.text);
        EXPECT_EQ(fieldText(field), c.want) << c.field << " " << c.text;
        EXPECT_TRUE(std::all_of(field.begin() + static_cast<std::ptrdiff_t>(c.want.size()), field.end(),
                                [](char16_t u) { return u == 0; }))
            << "the rest of the field is cleared";
    }
    // A field of length zero has no room even for the terminator, so nothing may be written.
    std::vector<char16_t> empty;
    platform::writeUTF16Z(std::span<char16_t>(empty), "text");  // left alone, no crash
}

TEST(Notice, BalloonTextByExactLanguageCode) {
    const std::string page = "https://example.net";
    // Also the fallback: upper case, a region suffix, a leading blank or an unlisted language
    // misses the exact match, so de-DE gets this text and not the German one.
    const std::string english = "Running in background - find it in the tray. Open https://example.net to synchronize.";
    struct Case {
        std::string lang, want;
    } cases[] = {
        {"de", "Läuft im Hintergrund - im Tray zu finden. Öffne https://example.net zum Synchronisieren."},
        {"es", "Se ejecuta en segundo plano - en el área de notificación. Abre https://example.net para sincronizar."},
        {"fr",
         "Fonctionne en arrière-plan - dans la zone de notification. Ouvrez https://example.net pour synchroniser."},
        {"hu", "A háttérben fut - a tálcán található. Nyisd meg a https://example.net oldalt a szinkronizáláshoz."},
        {"nl",
         "Draait op de achtergrond - te vinden in het systeemvak. Open https://example.net om te synchroniseren."},
        {"en", english},
        {"DE", english},
        {"de-DE", english},
        {"pt", english},
        {"", english},
        {" de", english},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::balloonText(c.lang, page), c.want) << "'" << c.lang << "'";
}

// While a host (the tray) is set, notices go through it with the notifier's
// icon; clearing it ends the notices it still shows and waits for them, so
// the tray can go without a notice left on its icon.
TEST(Notice, NotifierShowsThroughItsHostUntilTheHostIsCleared) {
    shell::Notifier notices("ICO");
    std::mutex mu;
    std::condition_variable cv;
    std::vector<platform::Notification> shown;
    bool returned = false;
    notices.setHost([&](const platform::Notification& n, const util::Context& ctx) {
        const auto wake = ctx.onCancel([&] {
            std::lock_guard lk(mu);
            cv.notify_all();
        });
        std::unique_lock lk(mu);
        shown.push_back(n);
        cv.notify_all();
        cv.wait(lk, [&] { return ctx.done(); });  // shown until taken down
        returned = true;
        return true;
    });
    notices.post({.text = "a\nb", .openOnClick = "http://localhost:1"});
    {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return !shown.empty(); });
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].title, "Velkar");
        EXPECT_EQ(shown[0].text, "a\nb");
        EXPECT_EQ(shown[0].icon, "ICO");
        EXPECT_EQ(shown[0].openOnClick, "http://localhost:1");
    }
    notices.clearHost();
    std::lock_guard lk(mu);
    EXPECT_TRUE(returned);
}

// A start that fails says so in the settings' language, names the port and
// how to choose another, and keeps the logged cause as its details.
TEST(StartFailure, MessageByLanguageNamesThePortAndTheCause) {
    struct Case {
        std::string lang;
        shell::StartFailure kind;
        std::string title, inText;
    };
    const std::vector<Case> cases = {
        {"de", shell::StartFailure::PortUnavailable, "Velkar konnte nicht starten", "Port 8787 wird"},
        {"en", shell::StartFailure::PortUnavailable, "Velkar could not start", "Port 8787 is in use"},
        {"DE", shell::StartFailure::PortUnavailable, "Velkar could not start", "Port 8787 is in use"},
        {"fr", shell::StartFailure::PortUnavailable, "Velkar n’a pas pu démarrer", "Le port 8787"},
        {"hu", shell::StartFailure::PortInvalid, "A Velkar nem tudott elindulni", "A(z) „8787” nem portszám"},
        {"es", shell::StartFailure::Other, "Velkar no se pudo iniciar", "Velkar no se pudo iniciar."},
        {"nl", shell::StartFailure::PortUnavailable, "Velkar kon niet starten", "Poort 8787"},
    };
    for (const auto& c : cases) {
        const auto m = shell::startFailureMessage(c.lang, c.kind, "8787", "listen tcp 127.0.0.1:8787: taken");
        EXPECT_EQ(m.title, c.title) << c.lang;
        EXPECT_NE(m.text.find(c.inText), std::string::npos) << c.lang << ": " << m.text;
        EXPECT_TRUE(m.text.ends_with(": listen tcp 127.0.0.1:8787: taken")) << c.lang << ": " << m.text;
        if (c.kind != shell::StartFailure::Other) {
            EXPECT_NE(m.text.find("VELKAR_PORT"), std::string::npos) << c.lang;
        }
    }
    EXPECT_EQ(shell::startFailureMessage("en", shell::StartFailure::Other, "1", "").text, "Velkar could not start.");
}

TEST(TrayMenu, OpenSeparatorQuit) {
    auto menu = shell::trayMenu();
    ASSERT_EQ(menu.size(), 3u);
    EXPECT_EQ(menu[0].title, "Open");
    EXPECT_EQ(menu[0].tooltip, "Open the web interface in a browser");
    // Comparing an optional with a value is false when it is empty, so this also proves that an
    // action is set.
    EXPECT_EQ(menu[0].action, shell::TrayAction::Open);
    EXPECT_EQ(menu[1].title, "");
    // The separator is recognised by its missing action; code that walks the menu must check for
    // one before using it.
    EXPECT_FALSE(menu[1].action.has_value());
    EXPECT_EQ(menu[2].title, "Quit");
    EXPECT_EQ(menu[2].tooltip, "Exit the application");
    EXPECT_EQ(menu[2].action, shell::TrayAction::Quit);
    EXPECT_EQ(shell::kTrayTooltip, "Velkar");
}

TEST(TrayMenu, QuitIsCarriedOutOnceAcrossThreads) {
    std::atomic<int> quits{0}, winners{0};
    // Two counts are kept because they can go wrong separately: how often the action ran, and how
    // many callers were told that theirs was the request that counted.
    shell::QuitOnce quit([&] { ++quits; });
    // Declared after the counters and quit, which the threads use by reference, so that on any way
    // out the threads are joined before those are destroyed.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (quit.request()) ++winners;
        });
    // Destroying a jthread joins it; the counters are final only after this.
    threads.clear();
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(winners, 1);
    EXPECT_FALSE(quit.request());
}

// ---- favicons (read for the Linux tray and notices) ------------------------
#ifndef _WIN32

TEST(TrayIcon, TransparentIcoDecodesToClearPixels) {
    auto images = platform::decodeIco(shell::makeTransparentICO16());
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].width, 16);
    EXPECT_EQ(images[0].height, 16);
    EXPECT_EQ(images[0].rgba, std::vector<std::uint8_t>(16 * 16 * 4, 0));
}

// Encodes 8-bit RGBA rows, top row first, into a PNG held in memory. The pixel vector must hold w
// * h * 4 bytes, as each row is read straight from it.
std::string pngOf(int w, int h, const std::vector<std::uint8_t>& rgba) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng takes a plain function pointer, so the lambda can't capture anything; it finds the
    // output string through the I/O pointer registered here and appends each piece as it arrives.
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep d, png_size_t n) {
            static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(d), n);
        },
        nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGBA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < h; ++y)
        png_write_row(png, const_cast<png_bytep>(rgba.data() + static_cast<std::size_t>(y) * w * 4));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// An ICO whose entries are the given PNG files (sizes as in the images).
std::string icoOf(const std::vector<std::pair<int, std::string>>& pngs) {
    // Appends the low n bytes of v, lowest first, as ICO fields are little-endian: 32 in two bytes
    // becomes 20 00.
    auto le = [](std::string& s, std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    std::string ico;
    le(ico, 0, 2);
    le(ico, 1, 2);
    le(ico, static_cast<std::uint32_t>(pngs.size()), 2);
    // Image data starts after the 6-byte header and 16 bytes per entry, so with two images the
    // first one lies at 6 + 32 = 38.
    std::size_t offset = 6 + 16 * pngs.size();
    std::string data;
    for (const auto& [side, png] : pngs) {
        // Width and height have one byte each, so the format writes 256 as 0.
        ico.push_back(static_cast<char>(side >= 256 ? 0 : side));
        ico.push_back(static_cast<char>(side >= 256 ? 0 : side));
        le(ico, 0, 2);
        le(ico, 1, 2);
        le(ico, 32, 2);
        le(ico, static_cast<std::uint32_t>(png.size()), 4);
        // Taken before the image is appended, while data.size() is still the distance from the
        // first image to this one.
        le(ico, static_cast<std::uint32_t>(offset + data.size()), 4);
        data += png;
    }
    return ico + data;
}

std::vector<std::uint8_t> solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    std::vector<std::uint8_t> px;
    for (int i = 0; i < w * h; ++i) px.insert(px.end(), {r, g, b, a});
    return px;
}

TEST(Favicon, PngEntriesDecodeAndResample) {
    // 32 px: left half opaque red, right half fully transparent (green that must not bleed).
    std::vector<std::uint8_t> px;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            px.insert(px.end(), x < 16 ? std::initializer_list<std::uint8_t>{255, 0, 0, 255}
                                       : std::initializer_list<std::uint8_t>{0, 255, 0, 0});
    // The entries have different colours, so the result of a resize shows which of them it was
    // made from.
    const std::string ico = icoOf({{16, pngOf(16, 16, solid(16, 16, 0, 0, 255, 255))}, {32, pngOf(32, 32, px)}});
    auto images = platform::decodeIco(ico);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[1].width, 32);
    EXPECT_EQ(images[1].rgba, px);

    // 16 is taken as is from the 16 px entry (blue), 21 from the 32 px one.
    auto at16 = platform::iconAtSize(images, 16);
    EXPECT_EQ(at16.rgba, solid(16, 16, 0, 0, 255, 255));
    auto at21 = platform::iconAtSize(images, 21);
    ASSERT_EQ(at21.width, 21);
    // Column 10 of 21 covers source columns 10 * 32 / 21 = 15.2 to 11 * 32 / 21 = 16.8, so it
    // mixes red pixels with transparent ones, which begin at 16.
    const std::uint8_t* mid = &at21.rgba[(10 * 21 + 10) * 4];  // straddles the edge
    // Colour has to be weighted by alpha: a plain average would darken the red and mix in green.
    // The half coverage shows in alpha alone.
    EXPECT_EQ(mid[0], 255);
    EXPECT_EQ(mid[1], 0) << "transparent neighbours lend no colour";
    EXPECT_GT(mid[3], 0);
    EXPECT_LT(mid[3], 255);
    // Larger than every image: scaled up from the largest.
    EXPECT_EQ(platform::iconAtSize(images, 64).width, 64);
}

TEST(Favicon, DamagedFilesGiveNoImagesNotACrash) {
    const std::string good = pngOf(4, 4, solid(4, 4, 1, 2, 3, 255));
    std::string hugeBmp(40, '\0');
    hugeBmp[0] = 40;
    // These are the second bytes of the little-endian width and height, each 0x7f00 = 32512; the
    // height is halved because it includes the mask. A decoder must compare the claimed size with
    // the bytes present before it allocates or reads pixels.
    hugeBmp[5] = hugeBmp[9] = 0x7f;  // 32512 x 16256 claimed in 40 bytes
    hugeBmp[14] = 32;
    const std::string cases[] = {
        "",
        "not an icon",
        icoOf({{4, good.substr(0, good.size() / 2)}}),  // truncated PNG
        icoOf({{4, "\x89PNG\r\n\x1a\ngarbage"}}),
        icoOf({{0, hugeBmp}}),
        std::string("\0\0\1\0\x10\0", 6),  // claims 16 entries, holds none
    };
    for (const auto& c : cases) EXPECT_TRUE(platform::decodeIco(c).empty()) << c.size();
    // With no images to choose from, the result has width 0, which a caller can test for.
    EXPECT_EQ(platform::iconAtSize({}, 16).width, 0);
    // An entry pointing past the end is skipped; the good one is kept.
    std::string ico = icoOf({{4, good}, {4, good}});
    // Index 34 is the low byte of the second entry's offset field: 6 for the file header, 16 for
    // the first entry, 12 into the second.
    ico[6 + 16 + 12] = '\x7f';
    EXPECT_EQ(platform::decodeIco(ico).size(), 1u);
}

#endif  // _WIN32

}  // namespace
}  // namespace velkar
