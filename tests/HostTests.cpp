// zorva, the terminal host: its settings, its caption rendering, the whole
// program against a scripted helper (exact output), on a real terminal, and
// end to end with the real helper on a private audio server.
#include "Captions.h"
#include "Sentences.h"
#include "Settings.h"
#include "support/AudioApps.h"
#include "support/SessionBus.h"

#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>

using namespace zorva::host;
using namespace zorva::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct TempDir {
    TempDir() {
        char name[] = "/tmp/zorva-host-XXXXXX";
        // mkdtemp fills in the X's of the local array and returns a pointer into it. That pointer
        // is copied into `path` before the array goes out of scope, so each TempDir owns one
        // fresh, uniquely named folder under /tmp.
        path = ::mkdtemp(name);
    }
    // Removes the folder and everything a test wrote into it, so files never carry over from one
    // test to the next.
    ~TempDir() { fs::remove_all(path); }
    std::string path;
};

// Creates any parent folders first, so callers can write a nested path such as
// cfg/zorva/config.json straight into an empty temporary folder.
void writeFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    // Binary mode keeps the bytes exactly as given. The unnamed stream flushes and closes at the
    // end of the statement, so the file is complete before the caller starts a child that reads
    // it.
    std::ofstream(path, std::ios::binary) << text;
}

// Reads a whole file as raw bytes. A path that cannot be opened inserts nothing, so it gives an
// empty string; stateOf and the polling loops count on that for processes and files that are gone.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Builds the EnvFn that parseInvocation uses for environment lookups, so settings can be tested
// without touching the real environment.
EnvFn envOf(std::map<std::string, std::string> vars) {
    // The map is captured by value, so the lookup stays valid after the caller's map is gone. A
    // name that is absent gives nullopt, which is not the same as a name set to an empty string.
    return [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        return it == vars.end() ? std::nullopt : std::optional(it->second);
    };
}

// Reduces an app table to its names, in table order, so tests can compare order and membership
// directly.
std::vector<std::string> names(const std::vector<App>& apps) {
    std::vector<std::string> out;
    for (const App& a : apps)
        out.push_back(a.name);
    return out;
}

// The transcripts in `dir`, oldest first.
std::vector<std::string> transcripts(const std::string& dir, const std::string& ext = ".md") {
    std::vector<std::string> out;
    // directory_iterator throws on a path that does not exist. The guard turns a folder zorva
    // never made into an empty list, which the size assertions then report.
    if (fs::exists(dir))
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().extension() == ext)
                out.push_back(entry.path().string());
    // Transcript names begin with a %Y-%m-%d_%H-%M-%S stamp, so plain string order is also
    // start-time order. That lets tests treat files[0] as the first call and files[1] as the
    // second.
    std::sort(out.begin(), out.end());
    return out;
}

// Lines of `child` until one contains `text` (all of them, that one last);
// empty when it never comes.
std::vector<std::string> linesUntil(ChildProcess& child, const std::string& text,
                                    std::chrono::milliseconds limit = 20s) {
    // All reads share one deadline. Each readLine gets only the time that is left, so a child
    // printing many unrelated lines cannot stretch the wait past `limit`.
    std::vector<std::string> out;
    for (auto deadline = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < deadline;) {
        auto line = child.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        // No line means the child's output ended or the remaining time ran out. In either case the
        // wait has failed.
        if (!line)
            break;
        out.push_back(*line);
        if (line->find(text) != std::string::npos)
            return out;
    }
    // Lines read before giving up are dropped on purpose. Callers treat an empty result as failure
    // and print the child's stderr instead.
    return {};
}

// Lines of `child` until each of `texts` has come, in any order; empty when
// one never does.
std::vector<std::string> linesUntilEach(ChildProcess& child, std::vector<std::string> texts,
                                        std::chrono::milliseconds limit = 20s) {
    // The deadline is set once here and shared across every text, so the whole search is bounded
    // by `limit`, not by `limit` for each text.
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!texts.empty()) {
        // Waits for the first text that is still needed. If the deadline has already passed, the
        // time handed on is zero or less, linesUntil gives up at once, and the empty result ends
        // the search.
        auto more = linesUntil(child, texts.front(),
                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - std::chrono::steady_clock::now()));
        if (more.empty())
            return {};
        for (const std::string& line : more)
            std::erase_if(texts, [&](const std::string& t) { return line.find(t) != line.npos; });
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

} // namespace

// Checks how settings are layered: the built-in app table first, then the config file, then flags.
// HOME is a private temporary folder, so no real user config is read.
TEST(HostSettings, ConfigFileAndFlagsLayerOverTheBuiltInTable) {
    TempDir home;
    auto env = envOf({{"HOME", home.path}});
    // No config file: the built-in table, en-US, the XDG data directory.
    Invocation plain = parseInvocation({}, env);
    EXPECT_TRUE(plain.configPath.empty());
    auto table = names(plain.settings.apps);
    // Each listed name must appear somewhere in the built-in table. Their order, and any other
    // entries, are not checked.
    for (const char* app : {"Zoom", "Microsoft Teams", "Slack", "Discord", "Element", "Signal",
                            "Jitsi Meet", "Webex", "Firefox", "Google Chrome"})
        EXPECT_NE(std::find(table.begin(), table.end(), app), table.end()) << app;
    EXPECT_EQ(plain.settings.locale, "en-US");
    // Only HOME is set, so the transcripts folder defaults to the XDG data location under HOME.
    EXPECT_EQ(plain.settings.outDir, home.path + "/.local/share/zorva/transcripts");
    EXPECT_FALSE(plain.settings.systemAudio);
    EXPECT_TRUE(plain.settings.echoCancellation);

    // extraApps add to the table; flags override the file.
    writeFile(home.path + "/.config/zorva/config.json",
              R"({"extraApps":[{"name":"Conf","bundlePrefixes":["org.example."]}],
                  "ignoreBundlePrefixes":["org.example.bot"],"locale":"en-GB",
                  "micHoldMs":500,"endGraceMs":1500,"audio":"system",
                  "echoCancellation":true})");
    // "--locale=en_US" checks that the `=` form is accepted and that the value is kept as typed,
    // not turned into en-US. The --app value is split at the first `=`, then into prefixes at each
    // comma.
    Invocation layered = parseInvocation({"--app", "Mumble=info.mumble.,mumble", "--locale=en_US",
                                          "--out", "/tmp/t", "--vtt", "--no-echo-cancellation"},
                                         env);
    EXPECT_EQ(layered.configPath, home.path + "/.config/zorva/config.json");
    const auto& s = layered.settings;
    // The count goes up by two: "Conf" from extraApps in the file and "Mumble" from --app. The
    // next two checks pin that the file's extras come before the flag's app, at the end of the
    // table.
    ASSERT_EQ(s.apps.size(), plain.settings.apps.size() + 2);
    EXPECT_EQ(s.apps[s.apps.size() - 2].name, "Conf");
    EXPECT_EQ(s.apps.back().bundlePrefixes, (std::vector<std::string>{"info.mumble.", "mumble"}));
    EXPECT_EQ(s.ignoreBundlePrefixes, std::vector<std::string>{"org.example.bot"});
    EXPECT_EQ(s.locale, "en_US");
    EXPECT_EQ(s.micHoldMs, 500);
    EXPECT_EQ(s.endGraceMs, 1500);
    // "audio":"system" in the file sets systemAudio, and --vtt sets vtt. Both come through because
    // the file and flags do not conflict on these.
    EXPECT_TRUE(s.systemAudio && s.vtt);
    // The file sets echoCancellation to true, but the --no-echo-cancellation flag wins.
    EXPECT_FALSE(s.echoCancellation);
    EXPECT_EQ(s.outDir, "/tmp/t");

    // "apps" replaces the table wherever it stands; XDG_CONFIG_HOME wins over
    // HOME; record follows a named app.
    TempDir xdg;
    // "apps" comes after "extraApps" in the text, yet the result is A then B. So "apps" replaces
    // the table whatever the key order is, and the extras are appended after it.
    writeFile(xdg.path + "/zorva/config.json",
              R"({"extraApps":[{"name":"B","bundlePrefixes":["b"]}],
                  "apps":[{"name":"A","bundlePrefixes":["a"]}]})");
    Invocation record = parseInvocation(
        {"record", "--app", "A"},
        envOf({{"HOME", home.path}, {"XDG_CONFIG_HOME", xdg.path}, {"XDG_DATA_HOME", "/d"}}));
    EXPECT_EQ(names(record.settings.apps), (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(record.settings.record);
    EXPECT_EQ(record.settings.recordApp, "A");
    EXPECT_EQ(record.settings.outDir, "/d/zorva/transcripts");
    // --help still selects the help action when another valid flag comes before it.
    EXPECT_EQ(parseInvocation({"--system", "--help"}, env).action, Action::help);

    // The window's text size: remembered in the file, keeping what it held;
    // a file zorva cannot read is left alone.
    EXPECT_EQ(rememberTextSize(layered.configTarget, 28), "");
    Invocation window = parseInvocation({"--window"}, env);
    EXPECT_TRUE(window.settings.window);
    EXPECT_EQ(window.settings.textSize, 28);
    // The rewrite adds the text size but keeps the other keys, so the file's locale survives it.
    EXPECT_EQ(window.settings.locale, "en-GB") << "the rest of the file is kept";
    TempDir fresh;
    // Neither "new" nor "new/zorva" exists yet, so rememberTextSize has to create both folders
    // before the file.
    const std::string made = fresh.path + "/new/zorva/config.json";
    EXPECT_EQ(rememberTextSize(made, 12), "") << "folder and file are made";
    // Only XDG_CONFIG_HOME is given, with no HOME at all, and the remembered size is still read
    // back.
    EXPECT_EQ(
        parseInvocation({}, envOf({{"XDG_CONFIG_HOME", fresh.path + "/new"}})).settings.textSize,
        12);
    // The file is deliberately not valid JSON, to check that it is refused rather than
    // overwritten.
    writeFile(made, "{not json");
    // The refusal names the file, and the next check shows its bytes are left exactly as they
    // were.
    EXPECT_NE(rememberTextSize(made, 14).find("config.json"), std::string::npos);
    EXPECT_EQ(readFile(made), "{not json");
}

// Each bad config must throw ConfigError with the expected fragment somewhere in its message. Each
// bad usage must throw UsageError whose message starts with the expected text.
TEST(HostSettings, MalformedConfigsAndBadUsageAreClearErrors) {
    // Pairs of config text and part of the expected message. They are matched as substrings, so
    // any position or context added around the fault does not matter.
    const std::pair<const char*, const char*> configs[] = {
        {R"({"locale": "en-US",})", "syntax error"},
        {R"([1, 2])", "the file must hold one JSON object"},
        {R"({"colour": "red"})", "unknown key \"colour\""},
        {R"({"echoCancellation": "no"})", "\"echoCancellation\" must be true or false"},
        {R"({"textSize": 200})", "\"textSize\" must be a whole number of points, 10 to 48"},
        {R"({"apps": {"name": "A"}})", "\"apps\" must be a list"},
        {R"({"apps": [{"name": "A"}]})", "\"apps\"[0]: \"bundlePrefixes\" is missing"},
        {R"({"extraApps": [{"name": "", "bundlePrefixes": []}]})",
         "\"extraApps\"[0]: \"name\" must be a non-empty string"},
        {R"({"apps": [{"name": "A", "bundlePrefixes": ["a", 3]}]})",
         "\"apps\"[0].bundlePrefixes must be a list of strings"},
        {R"({"micHoldMs": -5})", "\"micHoldMs\" must be a whole number"},
        {R"({"endGraceMs": 1.5})", "\"endGraceMs\" must be a whole number"},
        {R"({"audio": "System"})", "\"audio\" must be \"app\" or \"system\""},
        {R"({"locale": 7})", "\"locale\" must be a locale identifier"},
    };
    for (const auto& [text, fault] : configs) {
        Settings s;
        try {
            // Each case gets a fresh Settings, so a half-applied earlier case cannot affect the
            // next.
            applyConfig(text, s);
            // Reached only when applyConfig returns normally, meaning the bad text was accepted.
            ADD_FAILURE() << "accepted " << text;
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(fault), std::string::npos)
                << text << " gave " << e.what();
        }
    }
    // Only a prefix is pinned for each message. For the unknown-app case, that means the list of
    // known names must start the way shown and may go on with the rest of the table.
    const std::pair<std::vector<std::string>, const char*> usages[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--app", "Zoom"}, "--app needs NAME=PREFIX[,PREFIX...], not 'Zoom'"},
        {{"--app=A="}, "--app needs NAME=PREFIX[,PREFIX...], not 'A='"},
        {{"--locale"}, "--locale needs a value"},
        {{"--vtt=yes"}, "--vtt takes no value"},
        {{"now"}, "unexpected argument 'now'"},
        {{"--system", "record"}, "unexpected argument 'record'"},
        {{"record", "--app", "Nope"}, "no app named 'Nope' (known: Zoom, "},
        {{"record", "--app", "A=a", "--app", "B=b"}, "record follows one app"},
    };
    TempDir home;
    for (const auto& [args, message] : usages) {
        try {
            parseInvocation(args, envOf({{"HOME", home.path}}));
            ADD_FAILURE() << "accepted " << args.front();
        } catch (const UsageError& e) {
            // rfind(message, 0) == 0 is a prefix test: it only searches for a match starting at
            // position 0.
            EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
        }
    }

    // The program itself: the file's name and the fault, status 2.
    writeFile(home.path + "/.config/zorva/config.json", R"({"apps": [], "colour": "red"})");
    // XDG_CONFIG_HOME is set but empty, and the expected error names the file under HOME. So an
    // empty value does not replace the HOME path.
    ChildProcess bad(ZORVA_HOST_PATH, {}, {"HOME=" + home.path, "XDG_CONFIG_HOME="});
    // Config and usage errors both end the program with status 2. Other failures later in this
    // file use status 1.
    EXPECT_EQ(bad.waitExit(10s), 2);
    EXPECT_EQ(bad.stderrText(),
              "zorva: " + home.path + "/.config/zorva/config.json: unknown key \"colour\"\n");
    ChildProcess usage(ZORVA_HOST_PATH, {"--bogus"}, {"HOME=" + home.path});
    EXPECT_EQ(usage.waitExit(10s), 2);
    EXPECT_EQ(usage.stderrText(), "zorva: unknown option '--bogus'\nTry 'zorva --help'.\n");
    ChildProcess version(ZORVA_HOST_PATH, {"--version"});
    // --version prints one line on stdout and exits with status 0.
    EXPECT_EQ(version.readLine(10s), "zorva 0.1.0");
    EXPECT_EQ(version.waitExit(10s), 0);
}

// Runs Captions in terminal mode with a width callback that reports 24 columns, and pins every
// byte of the output.
TEST(HostCaptions, OnATerminalPartialsStayBelowAndAreReplacedInPlace) {
    std::ostringstream live;
    // Partials are drawn dim, with \x1b[2m, below the settled lines. Before each redraw, \x1b[NF
    // moves up N lines and \x1b[J clears to the end of the screen, where N is the number of
    // partial lines last drawn.
    Captions captions(live, true, [] { return 24; });
    captions.note("Call started.");
    // 1200 ms appears as [00:01] and 2300 ms as [00:02]: the time is cut down to whole seconds,
    // not rounded.
    captions.partial(Speaker::them, 1200, "hello");
    captions.partial(Speaker::you, 2300, "good");
    // The full line "[00:01] Them: hello there my friends" is 36 columns. Keeping "my" would need
    // 26, which is over 24, so only "… friends" is kept: 23 columns, with whole words dropped from
    // the front.
    captions.partial(Speaker::them, 1200, "hello there my friends");
    // The final clears both partial lines, prints the settled text in plain style, then redraws
    // You's partial, which is still open, below it.
    captions.final(Speaker::them, 1200, "hello there");
    // Clears the one remaining partial line without printing anything in its place.
    captions.clearPartials();
    EXPECT_EQ(live.str(), "Call started.\n"
                          "\x1b[2m[00:01] Them: hello\x1b[0m\n"
                          "\x1b[1F\x1b[J"
                          "\x1b[2m[00:02] You: good\x1b[0m\n"
                          "\x1b[2m[00:01] Them: hello\x1b[0m\n"
                          "\x1b[2F\x1b[J"
                          "\x1b[2m[00:02] You: good\x1b[0m\n"
                          // Cut to the width, the newest words kept.
                          "\x1b[2m[00:01] Them: … friends\x1b[0m\n"
                          "\x1b[2F\x1b[J"
                          "[00:01] Them: hello there\n"
                          "\x1b[2m[00:02] You: good\x1b[0m\n"
                          "\x1b[1F\x1b[J");

    std::ostringstream plain;
    // Without a terminal, partials are never shown. Finals and notes are written as plain lines.
    Captions lines(plain, false);
    lines.partial(Speaker::you, 0, "ignored");
    // 3'725'000 ms is 1 h 2 min 5 s, shown as [1:02:05]. The earlier [00:01] shows that the hours
    // field appears only once there are any.
    lines.final(Speaker::you, 3'725'000, "an hour in");
    lines.note("done");
    EXPECT_EQ(plain.str(), "[1:02:05] You: an hour in\ndone\n");
}

// asSentence capitalises the first letter, writes a standalone "i" and "i'm" with a capital I, and
// picks a closing mark by how the text opens.
TEST(HostSentences, FinalsReadAsSentencesAndQuestionsByHowTheyOpen) {
    const std::pair<const char*, const char*> cases[] = {
        {"i think we should ship the first version next month",
         "I think we should ship the first version next month."},
        {"can you hear me now or should i call you back",
         "Can you hear me now or should I call you back?"},
        {"what time is it", "What time is it?"},
        {"should i bring the slides i'm not sure", "Should I bring the slides I'm not sure?"},
        {"is it ready", "Is it ready?"},
        {"do it now", "Do it now."},
        {"do you agree", "Do you agree?"},
        {"so can you hear me", "So can you hear me."}, // rules, not understanding
        {"it's done", "It's done."},
        {"when", "When?"},
        {"  yes  ", "Yes."},
        {"really?", "Really?"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(asSentence(in), out) << in;
}

// zorva copied next to a scripted helper.
struct ScriptedHost : ::testing::Test {
    // zorva looks for its helper beside itself, so both binaries are copied into the same folder.
    // The config file limits the watched apps to the single entry Conf.
    void SetUp() override {
        fs::copy_file(ZORVA_HOST_PATH, dir.path + "/zorva");
        fs::copy_file(FAKE_HELPER_PATH, dir.path + "/zorva-helper");
        writeFile(dir.path + "/cfg/zorva/config.json",
                  R"({"apps":[{"name":"Conf","bundlePrefixes":["org.example."]}]})");
    }
    // No session bus: notifications are off, with a note.
    std::vector<std::string> env() const {
        // ZORVA_FAKE_LOG is handed to the scripted helper, which writes to that file each message
        // zorva sends it. The bus address must stay last in the list, because one test replaces
        // env().back() to point at a real bus.
        return {"XDG_CONFIG_HOME=" + dir.path + "/cfg", "ZORVA_FAKE_LOG=" + dir.path + "/log",
                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir.path + "/no-bus"};
    }
    TempDir dir;
};

TEST_F(ScriptedHost, PlainOutputTranscriptCaptionsAndHostLinesOfACall) {
    // A folder others can read is used as it is, with a warning.
    fs::create_directory(dir.path + "/out");
    // Mode 0755 lets others read the folder. That should produce the warning, and the check
    // further down shows zorva leaves the mode unchanged.
    fs::permissions(dir.path + "/out", fs::perms(0755));
    ChildProcess zorva(dir.path + "/zorva", {"--out", dir.path + "/out", "--vtt"}, env());
    auto lines = linesUntil(zorva, "Transcript saved");
    ASSERT_FALSE(lines.empty()) << zorva.stderrText();
    auto files = transcripts(dir.path + "/out");
    ASSERT_EQ(files.size(), 1u);
    // The whole line sequence is pinned, including its order: the folder warning comes after the
    // "Transcript:" line, and the helper's problem note comes before the captions.
    const std::vector<std::string> want{
        "Watching for calls in 1 app (locale en-US). Press Ctrl-C to quit.",
        "Speech model ready (en-US).",
        "Call started in Conf (org.example.conf, pids 4242).",
        "Capturing the microphone (default input, 48000 Hz, echo cancellation off) and Conf's "
        "audio (pids 4242, 48000 Hz).",
        "Transcript: " + files[0],
        "Warning: the transcripts folder " + dir.path +
            "/out can be read by other users (mode 0755); to keep transcripts private: chmod 700 "
            "'" +
            dir.path + "/out'.",
        "Problem: Speech recognition failed (speech recognition fell behind on others). If this "
        "happens again, close other busy programs or restart zorva.",
        "[00:01] Them: Hello there *friends*.",
        "[00:02] You: Good morning.",
        "Call ended in Conf: the app let go of the microphone.",
        "Transcript saved: " + files[0],
    };
    EXPECT_EQ(lines, want);

    ::kill(zorva.pid(), SIGTERM);
    EXPECT_EQ(zorva.waitExit(10s), 0);
    // The folder warning is only advice, so the folder keeps 0755. The transcript file is still
    // created with 0600.
    EXPECT_EQ(fs::status(dir.path + "/out").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(files[0]).permissions(), fs::perms(0600));
    const std::string err = zorva.stderrText();
    EXPECT_EQ(err.find("zorva: no desktop notifications: "), 0u) << err;
    // The first occurrence sits at offset 7, just after "zorva: ". Searching from offset 8 skips
    // it, so any match found would be a second notice.
    EXPECT_EQ(err.find("no desktop notifications", 8), std::string::npos) << "said once\n" << err;
    // What zorva said to the helper, in order.
    auto log = readFile(dir.path + "/log");
    std::regex pid(R"("ignorePids":\[\d+,\d+\])"), session(R"(zorva-\d+-1)");
    // Process ids and session ids change on every run, so they are replaced with P and S before
    // the exact comparison. Only session number 1 of a zorva process is expected.
    log = std::regex_replace(std::regex_replace(log, pid, R"("ignorePids":[P,P])"), session, "S");
    // Each message is one line of JSON with its keys sorted. It also fixes the defaults zorva
    // sends, such as micHoldMs 3000, endGraceMs 6000 and the locale, and the order configure,
    // prepareModel, start, stop, shutdown.
    EXPECT_EQ(log, R"({"apps":[{"bundlePrefixes":["org.example."],"name":"Conf"}],)"
                   R"("echoCancellation":true,"endGraceMs":6000,)"
                   R"("fastResults":false,"ignoreBundlePrefixes":[],"ignorePids":[P,P],)"
                   R"("locale":"en-US","micHoldMs":3000,"type":"configure"})"
                   "\n"
                   R"({"type":"prepareModel"})"
                   "\n"
                   R"({"audio":"app","bundleId":"org.example.conf","pids":[4242],"sessionId":"S",)"
                   R"("type":"start"})"
                   "\n"
                   R"({"sessionId":"S","type":"stop"})"
                   "\n"
                   R"({"type":"shutdown"})"
                   "\n");

    // The clock times become T first, so the date pattern on the next line can expect "T" between
    // the date and the UTC offset. In the other order, the second pattern would not match.
    std::string md = std::regex_replace(readFile(files[0]), std::regex(R"(\d\d:\d\d:\d\d)"), "T");
    md = std::regex_replace(md, std::regex(R"(\d{4}-\d\d-\d\d T [+-]\d{4})"), "D");
    // In Markdown, asterisks from speech are escaped as \*, while the terminal caption above shows
    // them raw.
    EXPECT_EQ(md, "# Conf call\n\n- App: Conf\n- Started: D\n- Locale: en-US\n\n"
                  "- [00:01] **Them:** Hello there \\*friends\\*.\n"
                  "- [00:02] **You:** Good morning.\n\n"
                  "_The call ended at T: the app let go of the microphone._\n");
    // Cue times come from milliseconds: 1200 becomes 00:00:01.200. Each cue names its speaker with
    // a <v> tag.
    EXPECT_EQ(readFile(transcripts(dir.path + "/out", ".vtt").at(0)),
              "WEBVTT\n\n00:00:01.200 --> 00:00:02.100\n<v Them>Hello there *friends*.\n\n"
              "00:00:02.300 --> 00:00:03.000\n<v You>Good morning.\n");
}

TEST_F(ScriptedHost, WhatTheUserMustFixIsNotifiedOnceWithWhatToDo) {
    // NotificationService needs a private session bus started by dbus-daemon, so the test is
    // skipped where that program is not installed.
    if (!SessionBus::available())
        ZORVA_SKIP_WITHOUT("dbus-daemon");
    SessionBus bus;
    NotificationService desktop(bus.address());
    auto env = this->env();
    // Replaces the last entry, the address of a bus that does not exist, with the private bus, so
    // notifications are turned on.
    env.back() = "DBUS_SESSION_BUS_ADDRESS=" + bus.address();
    // ZORVA_FAKE_FAULTS is passed through to the scripted helper. The four notifications expected
    // below are what it has to lead to.
    env.push_back("ZORVA_FAKE_FAULTS=1");
    ChildProcess zorva(dir.path + "/zorva", {"--out", dir.path + "/out"}, env);
    ASSERT_FALSE(linesUntil(zorva, "Transcript saved").empty()) << zorva.stderrText();
    // Collects up to four notifications, waiting at most 10 s. The size check below fails if fewer
    // arrive.
    auto shown = desktop.shown(4, 10s);
    ::kill(zorva.pid(), SIGTERM);
    EXPECT_EQ(zorva.waitExit(10s), 0);
    std::vector<std::string> summaries;
    for (const auto& n : shown)
        summaries.push_back(n.summary);
    // The microphone's error came twice in the session: notified once.
    EXPECT_EQ(summaries, (std::vector<std::string>{
                             "zorva has no speech model", "zorva cannot hear your microphone",
                             "Transcribing the call in Conf", "Call in Conf transcribed"}));
    ASSERT_EQ(shown.size(), 4u);
    // The missing-model notice has to say how to install a speech model, not just that one is
    // absent.
    EXPECT_NE(shown[0].body.find("sudo apt install pocketsphinx-en-us"), std::string::npos);
    // The microphone notice carries the helper's own reason in parentheses and tells the user what
    // to choose in their sound settings.
    EXPECT_NE(shown[1].body.find("(no default source)"), std::string::npos) << shown[1].body;
    EXPECT_NE(shown[1].body.find("chosen as the default input"), std::string::npos);
}

// Whether `line` holds anything a terminal would act on: C0 and C1
// controls, DEL, bidi overrides.
bool actsOnATerminal(const std::string& line) {
    // Any byte below 0x20, which includes tab and ESC, and DEL all count as acting on a terminal.
    for (unsigned char c : line)
        if (c < 0x20 || c == 0x7F)
            return true;
    // The remaining controls are multi-byte sequences inside the UTF-8 string, so they are
    // searched for as byte sequences instead of single bytes.
    for (const char* c1 : {"\xc2\x85", "\xc2\x9b", "\xe2\x80\xae"})
        if (line.find(c1) != std::string::npos)
            return true;
    return false;
}

TEST_F(ScriptedHost, AHostileHelperNeverReachesTheTerminalAndTheTranscriptSurvives) {
    auto env = this->env();
    // ZORVA_FAKE_PLAN is read by the scripted helper. Here it makes the helper send hostile text
    // and then keep the session open.
    env.push_back("ZORVA_FAKE_PLAN=hostile,hold");
    ChildProcess zorva(dir.path + "/zorva", {"--out", dir.path + "/out", "--vtt"}, env);
    auto lines = linesUntil(zorva, "The helper is running again.", 30s);
    ASSERT_FALSE(lines.empty()) << zorva.stderrText();
    ::kill(zorva.pid(), SIGTERM);
    // After SIGTERM, zorva keeps printing while it ends the session. Two seconds of those lines
    // are gathered so they are checked too.
    for (auto& more : zorva.readLinesFor(2s))
        lines.push_back(more);
    EXPECT_EQ(zorva.waitExit(10s), 0);

    std::string all;
    int unreadable = 0;
    for (const auto& line : lines) {
        EXPECT_FALSE(actsOnATerminal(line)) << line;
        all += line + "\n";
        // Counts the notes about lines that could not be parsed. Exactly three are expected, so
        // zorva stops reporting rather than flooding the terminal.
        unreadable += line.rfind("The helper sent a line zorva cannot read", 0) == 0;
    }
    // Shown, defused: the forged app id, the error, the helper's last words.
    EXPECT_NE(all.find("Call started in Conf (org.example.\uFFFD]52;c;cHduZWQ=\uFFFD\uFFFD[1A"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("\uFFFD]0;owned\uFFFD\uFFFD[2Kforged last words"), std::string::npos) << all;
    EXPECT_EQ(unreadable, 3) << "a few notes, then silence\n" << all;
    EXPECT_NE(all.find("[00:01] Them: Hello \uFFFD[2Jthere \uFFFDfriends."), std::string::npos)
        << all;

    auto files = transcripts(dir.path + "/out");
    ASSERT_GE(files.size(), 1u);
    const std::string md = readFile(files[0]);
    // In Markdown, the control bytes are dropped and the bracket is escaped as \[. The terminal
    // line above shows U+FFFD in their place.
    EXPECT_NE(md.find("- [00:01] **Them:** Hello \\[2Jthere friends.\n"), std::string::npos) << md;
    // & and ~ are escaped in Markdown. In WebVTT, & becomes &amp; and ~ is left as it is.
    EXPECT_NE(md.find("- [00:02] **You:** Good morning \\& \\~all\\~.\n"), std::string::npos) << md;
    EXPECT_NE(md.find("_The call ended at "), std::string::npos) << md;
    // Every byte of the Markdown transcript is either a newline or at least 0x20, so neither tab
    // nor carriage return gets through.
    for (char c : md)
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << md;
    const std::string vtt = readFile(transcripts(dir.path + "/out", ".vtt").at(0));
    EXPECT_NE(vtt.find("<v You>Good morning &amp; ~all~.\n"), std::string::npos) << vtt;
    EXPECT_EQ(vtt.find('\r'), std::string::npos);
    // Cues in start order, though the user's settled after a later one.
    std::vector<std::string> starts;
    // Captures the start time of every cue, in file order.
    std::regex cue(R"((\d\d:\d\d:\d\d\.\d{3}) --> )");
    for (auto it = std::sregex_iterator(vtt.begin(), vtt.end(), cue); it != std::sregex_iterator();
         ++it)
        starts.push_back((*it)[1]);
    // The third start is earlier than the settle order would put it, yet the cues are written in
    // start order.
    EXPECT_EQ(starts, (std::vector<std::string>{"00:00:01.200", "00:00:02.300", "00:00:03.500"}))
        << vtt;

    // A helper of another protocol version is refused, clearly.
    env.back() = "ZORVA_FAKE_PLAN=protocol2";
    ChildProcess other(dir.path + "/zorva", {"--out", dir.path + "/out"}, env);
    auto refused = linesUntil(other, "protocol version");
    ASSERT_FALSE(refused.empty()) << other.stderrText();
    EXPECT_EQ(refused.back(), "This zorva-helper speaks protocol version 2 and zorva version 1: "
                              "they are from different releases. Install both from the same "
                              "package.");
    // A helper from another release is a fatal mismatch, so zorva exits with status 1 rather than
    // retrying.
    EXPECT_EQ(other.waitExit(10s), 1);
}

TEST_F(ScriptedHost, OnAFullDiskNothingIsLostSilently) {
    const std::string disk = dir.path + "/disk";
    fs::create_directory(disk);
    // Only root may mount, and not in every container: the run says it skipped.
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16k") != 0) {
        ASSERT_TRUE(errno == EPERM || errno == EACCES) << std::strerror(errno);
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    }
    // Detaches the mount even if an assertion returns early. MNT_DETACH lets the unmount go
    // through while zorva may still hold files open on it.
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{disk};
    writeFile(disk + "/filler", std::string(12 * 1024, 'x')); // one page is left
    auto env = this->env();
    env.push_back("ZORVA_FAKE_PLAN=fill");
    // Passes the scripted helper a file path. The test creates that file, and later one named go2,
    // after changing how much space the disk has left.
    env.push_back("ZORVA_FAKE_GO=" + dir.path + "/go");
    ChildProcess zorva(dir.path + "/zorva", {"--out", disk + "/t"}, env);
    auto first = linesUntil(zorva, "Transcript: ");
    ASSERT_FALSE(first.empty()) << zorva.stderrText();
    // The path is everything after the first ": " of the "Transcript: <path>" line.
    const std::string path = first.back().substr(first.back().find(": ") + 2);
    // The disk fills: said once, and the captions go on.
    std::vector<std::string> lines = linesUntil(zorva, "Sentence number 80 ");
    ASSERT_FALSE(lines.empty()) << zorva.stderrText();
    // Space comes back: what waited is written with the next line.
    fs::remove(disk + "/filler");
    // Written only after the filler is gone, so the following sentences arrive when there is room
    // again.
    writeFile(dir.path + "/go", "");
    for (auto& line : linesUntil(zorva, "Sentence number 120 "))
        lines.push_back(line);
    // And fills for good: the end says so.
    writeFile(disk + "/filler", std::string(16 * 1024, 'x'));
    writeFile(dir.path + "/go2", "");
    for (auto& line : linesUntil(zorva, "Transcript incomplete: "))
        lines.push_back(line);
    ASSERT_NE(lines.back().find("Transcript incomplete: " + path + " (No space left on device)"),
              std::string::npos)
        << lines.back();
    ::kill(zorva.pid(), SIGTERM);
    EXPECT_EQ(zorva.waitExit(10s), 0);
    // The failure is announced once each time the disk fills, so twice in all, not on every line
    // that cannot be written.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Writing the transcript failed (No space left on device); what is not "
                         "written is kept and tried again with each line."),
              2);
    // Sentence 120 is shown on the terminal exactly once, so writing the backlog does not show
    // captions again.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("Sentence number 120 ") != std::string::npos;
                            }),
              1);
    // Every sentence said while there was room in the end, once and in order.
    const std::string md = readFile(path);
    std::size_t at = 0;
    // Each sentence from 1 to 120 must be in the file exactly once, each after the one before. The
    // trailing " of" keeps "number 1 of" from matching "number 10 of" or "number 100 of".
    for (int i = 1; i <= 120; ++i) {
        const std::string line = "**Them:** Sentence number " + std::to_string(i) + " of";
        const std::size_t found = md.find(line);
        ASSERT_NE(found, std::string::npos) << line << " missing:\n" << md;
        EXPECT_GT(found, at);
        EXPECT_EQ(md.find(line, found + 1), std::string::npos) << line << " twice";
        at = found;
    }
    // Sentence 160 would have come after the final fill, so it must not be in the file.
    EXPECT_EQ(md.find("Sentence number 160 "), std::string::npos) << "the disk was full";
}

TEST_F(ScriptedHost, ZorvaRecordThroughAHelperThatFloodsQuitsAndCannotStart) {
    auto env = this->env();
    // The scripted helper reads three steps from this plan. The restarts below go through them.
    env.push_back("ZORVA_FAKE_PLAN=longline,exit,nostop");
    ChildProcess zorva(dir.path + "/zorva", {"record", "--app", "Conf", "--out", dir.path + "/out"},
                       env);
    std::vector<std::string> lines;
    // Every line read is kept, so the whole sequence can be searched at the end.
    auto until = [&](const std::string& text) {
        auto more = linesUntil(zorva, text);
        lines.insert(lines.end(), more.begin(), more.end());
        return !more.empty();
    };
    // A line over 4 MiB: the helper is one zorva cannot talk to.
    ASSERT_TRUE(until("Restarting it in 1 s.")) << zorva.stderrText();
    // The next one quits at once: the wait doubles.
    ASSERT_TRUE(until("Restarting it in 2 s.")) << zorva.stderrText();
    // The next cannot even be started: zorva tries again later.
    fs::permissions(dir.path + "/zorva-helper", fs::perms(0644));
    ASSERT_TRUE(until("Restarting it in 4 s.")) << zorva.stderrText();
    // The execute bit is restored before the 4 s delay runs out, so the next restart works.
    fs::permissions(dir.path + "/zorva-helper", fs::perms(0755));
    // The last one records again, and never confirms a stop: a second
    // Ctrl-C ends zorva without waiting.
    ASSERT_TRUE(until("Transcript: ")) << zorva.stderrText();
    ASSERT_TRUE(until("You: Good morning.")) << zorva.stderrText();
    ::kill(zorva.pid(), SIGINT);
    ASSERT_TRUE(until("Stopping the session")) << zorva.stderrText();
    ::kill(zorva.pid(), SIGINT);
    EXPECT_EQ(zorva.waitExit(10s), 0);

    std::string said;
    for (const auto& line : lines)
        said += line + "\n";
    for (const char* step : {"Recording now (locale en-US).", "Them: Before the flood.",
                             "The helper stopped unexpectedly: it was ended by signal",
                             "The helper stopped unexpectedly: it exited with status 3.",
                             "The helper could not be started: cannot start " /* the path */,
                             "Permission denied", "The helper is running again."})
        EXPECT_NE(said.find(step), std::string::npos) << step << " not in\n" << said;
    auto files = transcripts(dir.path + "/out");
    // There are two transcripts: the session before the flood, closed by the failure, and the one
    // recorded after the restart, closed by the interrupt.
    ASSERT_EQ(files.size(), 2u) << said;
    const std::string first = readFile(files[0]), second = readFile(files[1]);
    EXPECT_NE(first.find("**Them:** Before the flood."), std::string::npos) << first;
    EXPECT_NE(first.find("_The helper stopped unexpectedly at "), std::string::npos) << first;
    EXPECT_NE(second.find("**You:** Good morning."), std::string::npos) << second;
    EXPECT_NE(second.find("_Interrupted at "), std::string::npos) << second;
}

TEST_F(ScriptedHost, AHelperThatNeverConfirmsAStopIsStartedAfresh) {
    auto env = this->env();
    // The helper never confirms a stop, and then a call comes.
    env.push_back("ZORVA_FAKE_PLAN=nostop,call");
    ChildProcess zorva(dir.path + "/zorva", {"--out", dir.path + "/out"}, env);
    auto lines = linesUntil(zorva, "Call ended in Conf");
    ASSERT_FALSE(lines.empty()) << zorva.stderrText();
    // The call ended: its session's stop is never confirmed.
    lines = linesUntil(zorva, "Transcript saved", 45s);
    ASSERT_GE(lines.size(), 2u) << zorva.stderrText();
    // The first line after "Call ended" must be the timeout notice itself.
    EXPECT_EQ(lines[0], "The helper did not confirm the end of the session within 30 s.");
    // The helper is replaced, and the next call is captured.
    auto next = linesUntil(zorva, "Transcript saved");
    ASSERT_FALSE(next.empty()) << zorva.stderrText();
    std::string said;
    for (const auto& line : next)
        said += line + "\n";
    // A helper that timed out is replaced through the usual restart path, with the first 1 s
    // delay.
    EXPECT_NE(said.find("Restarting it in 1 s."), std::string::npos) << said;
    EXPECT_NE(said.find("Call started in Conf"), std::string::npos) << said;
    ::kill(zorva.pid(), SIGTERM);
    EXPECT_EQ(zorva.waitExit(10s), 0);
    auto files = transcripts(dir.path + "/out");
    ASSERT_EQ(files.size(), 2u);
    // The first transcript is closed with a note saying the helper did not confirm the end.
    EXPECT_NE(readFile(files[0]).find("The helper did not confirm the end._"), std::string::npos)
        << readFile(files[0]);
}

TEST_F(ScriptedHost, ATranscriptWhoseCaptionsCannotBeMadeLeavesNoHalfPair) {
    // Someone made the captions' file names of the next seconds first.
    fs::create_directory(dir.path + "/out");
    const auto now = std::chrono::system_clock::now();
    // The names cover every second from 2 s before now to 14 s after. Whichever second the call's
    // transcript starts in, its plain .vtt name is already taken.
    for (int s = -2; s < 15; ++s) {
        const std::time_t t = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(s));
        std::tm local{};
        localtime_r(&t, &local);
        char name[64];
        // The format matches the stamp-and-app pattern of zorva's transcript names. Only .vtt
        // names are made here; every .md name is left free.
        std::strftime(name, sizeof name, "%Y-%m-%d_%H-%M-%S_Conf.vtt", &local);
        writeFile(dir.path + "/out/" + name, "");
    }
    ChildProcess zorva(dir.path + "/zorva", {"--out", dir.path + "/out", "--vtt"}, env());
    auto lines = linesUntil(zorva, "Transcript saved: ");
    ASSERT_FALSE(lines.empty()) << zorva.stderrText();
    ::kill(zorva.pid(), SIGTERM);
    EXPECT_EQ(zorva.waitExit(10s), 0);
    // The transcript took the next free name, both files of it; no .md was
    // left without its captions.
    auto md = transcripts(dir.path + "/out");
    ASSERT_EQ(md.size(), 1u);
    // The .md name was free, yet it takes the -2 suffix as well, so the pair of files always share
    // one name.
    EXPECT_NE(md[0].find("_Conf-2.md"), std::string::npos) << md[0];
    // Drops the 3 characters of ".md" and adds ".vtt" to find the matching captions file.
    EXPECT_TRUE(fs::exists(md[0].substr(0, md[0].size() - 3) + ".vtt"));
}

TEST_F(ScriptedHost, AnAppNameThatIsNotUtf8ReachesTheHelperReplacedNotAsACrash) {
    ChildProcess zorva(dir.path + "/zorva",
                       {"--app", "Caf\xe9=org.cafe.", "--out", dir.path + "/out"}, env());
    ASSERT_FALSE(linesUntil(zorva, "Transcript saved").empty()) << zorva.stderrText();
    ::kill(zorva.pid(), SIGTERM);
    EXPECT_EQ(zorva.waitExit(10s), 0);
    // The invalid byte is replaced in the JSON sent to the helper by the UTF-8 replacement
    // character, and the prefix is sent unchanged.
    EXPECT_NE(readFile(dir.path + "/log")
                  .find("{\"bundlePrefixes\":[\"org.cafe.\"],\"name\":\"Caf\xef\xbf\xbd\"}"),
              std::string::npos);
}

TEST_F(ScriptedHost, WhenNobodyReadsItAnyMoreTheSessionEnds) {
    auto env = this->env();
    env.push_back("ZORVA_FAKE_PLAN=hold");
    // ZORVA_FAKE_PAUSE is passed through to the scripted helper, so its output arrives slowly
    // while the session stays open.
    env.push_back("ZORVA_FAKE_PAUSE=0.5");
    ChildProcess zorva(dir.path + "/zorva", {"--out", dir.path + "/out"}, env);
    ASSERT_FALSE(linesUntil(zorva, "Transcript: ").empty()) << zorva.stderrText();
    zorva.closeStdout(); // `zorva | head` once head has had enough
    // When stdout has no reader, zorva ends the session with status 1. The transcript records it
    // as stopped by the user.
    EXPECT_EQ(zorva.waitExit(10s), 1);
    auto files = transcripts(dir.path + "/out");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(readFile(files[0]).find("_Stopped by the user at "), std::string::npos)
        << readFile(files[0]);
}

TEST_F(ScriptedHost, TheHelperIsFoundSafelyStartsCleanAndItsEndIsReportedTruly) {
    // Not beside zorva, and PATH has only "." and a folder of that name:
    // neither is taken.
    TempDir elsewhere;
    // zorva is copied alone into a folder with no helper beside it.
    fs::copy_file(ZORVA_HOST_PATH, elsewhere.path + "/zorva");
    // A folder named zorva-helper sits on PATH, so a lookup that ignored file types would pick it.
    fs::create_directories(elsewhere.path + "/bin/zorva-helper");
    // The shell starts in the folder that holds a real zorva-helper, so taking "." from PATH would
    // find that helper.
    ChildProcess lost("/bin/sh",
                      {"-c", "cd " + dir.path + " && PATH=.:" + elsewhere.path + "/bin exec " +
                                 elsewhere.path + "/zorva"},
                      env());
    EXPECT_EQ(lost.waitExit(10s), 1);
    EXPECT_EQ(lost.stderrText(),
              "zorva: cannot find zorva-helper next to this program or on PATH\n");

    // Started with SIGCHLD ignored and a descriptor open: the helper gets
    // neither, and how it ends is told as it was.
    auto env = this->env();
    env.push_back("ZORVA_FAKE_PLAN=hold");
    env.push_back("ZORVA_FAKE_PIDFILE=" + dir.path + "/helper.pid");
    // trap '' CHLD sets SIGCHLD to ignored, and that setting survives exec. exec 7</dev/null
    // leaves descriptor 7 open across exec. zorva has to undo both for its helper.
    ChildProcess zorva("/bin/bash",
                       {"-c", "trap '' CHLD; exec 7</dev/null; exec " + dir.path + "/zorva --out " +
                                  dir.path + "/out"},
                       env);
    ASSERT_FALSE(linesUntil(zorva, "You: Good morning.").empty()) << zorva.stderrText();
    // The scripted helper writes its own pid to this file, since the bash wrapper makes it hard to
    // find the helper any other way.
    const pid_t helper = std::stoi(readFile(dir.path + "/helper.pid"));
    std::vector<std::string> fds;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(helper) + "/fd"))
        if (const auto fd = entry.path().filename().string(); fd != "255") // bash's script
            fds.push_back(fd);
    std::sort(fds.begin(), fds.end());
    // Only standard input, output and error may reach the helper, so descriptor 7 must not leak
    // through.
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    ::kill(helper, SIGKILL);
    auto lines = linesUntil(zorva, "The helper stopped unexpectedly");
    ASSERT_FALSE(lines.empty()) << zorva.stderrText();
    // With SIGCHLD left ignored, the helper's exit status could not be collected. The signal's
    // name here shows zorva got the real cause.
    EXPECT_EQ(lines.back(), "The helper stopped unexpectedly: it was ended by signal Killed.");
    ::kill(zorva.pid(), SIGTERM);
    EXPECT_EQ(zorva.waitExit(10s), 0);
}

// What the first pane of the tmux server `tmux` shows.
std::string paneText(const std::string& tmux) {
    std::string out;
    // capture-pane -p prints the visible text of pane 0. If the command cannot run, the result
    // stays empty.
    if (FILE* p = ::popen((tmux + " capture-pane -p -t 0").c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// The state letter of /proc/<pid>/stat ('T' when stopped), or 0.
char stateOf(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may hold spaces or ')' itself, so the state letter is found
    // two characters after the last ')'.
    auto close = stat.rfind(')');
    // A process that has gone leaves an empty read, so the result is 0.
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

TEST_F(ScriptedHost, CtrlZStopsTheHelperTooAndAClosedTerminalEndsTheSessionCleanly) {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0)
        ZORVA_SKIP_WITHOUT("tmux");
    // -L uses a server socket named after this test process, so a parallel run or the user's own
    // tmux is never touched.
    const std::string tmux = "tmux -L zorva-jobs-" + std::to_string(::getpid());
    // An interactive bash in the pane gives job control, which the C-z and fg steps below need.
    ASSERT_EQ(
        std::system((tmux + " new-session -d -x 120 -y 30 'bash --norc --noprofile -i'").c_str()),
        0);
    // Kills the tmux server even if an assertion returns early, so no pane is left running zorva.
    struct Server {
        std::string tmux;
        ~Server() { (void)std::system((tmux + " kill-server 2>/dev/null").c_str()); }
    } server{tmux};
    auto keys = [&](const std::string& k) {
        return std::system((tmux + " send-keys -t 0 " + k).c_str());
    };
    auto pane = [&] { return paneText(tmux); };
    // Polls every 100 ms for up to 20 s, returning true as soon as `done` holds.
    auto waitFor = [&](const std::function<bool()>& done) {
        for (auto deadline = std::chrono::steady_clock::now() + 20s;
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms))
            if (done())
                return true;
        return false;
    };
    const std::string pidFile = dir.path + "/helper.pid";
    // The settings are typed into the pane's command line, since the pane's shell was started
    // before they were known.
    ASSERT_EQ(keys("'cd " + dir.path + " && XDG_CONFIG_HOME=" + dir.path + "/cfg ZORVA_FAKE_LOG=" +
                   dir.path + "/log ZORVA_FAKE_PLAN=hold ZORVA_FAKE_PIDFILE=" + pidFile +
                   " ./zorva --out " + dir.path + "/out' Enter"),
              0);
    ASSERT_TRUE(waitFor([&] { return pane().find("You: Good morning.") != std::string::npos; }))
        << pane();
    const pid_t helper = std::stoi(readFile(pidFile));

    keys("C-z");
    // 'T' in /proc stat means stopped, so the helper was suspended along with zorva.
    ASSERT_TRUE(waitFor([&] { return stateOf(helper) == 'T'; })) << pane();
    EXPECT_NE(pane().find("Paused: the helper is stopped too; fg resumes both."), std::string::npos)
        << pane();
    keys("fg Enter");
    ASSERT_TRUE(waitFor([&] { return pane().find("Resumed.") != std::string::npos; })) << pane();
    // Kept for the failure message below, because the pane is gone by the time the transcript is
    // checked.
    const std::string paneSeen = pane();
    EXPECT_NE(stateOf(helper), 'T');

    // The terminal goes away: as on SIGTERM, the session ends with its note.
    ASSERT_EQ(std::system((tmux + " kill-pane -t 0").c_str()), 0);
    // kill with signal 0 only checks that the pid exists. Failure means the helper has ended.
    EXPECT_TRUE(waitFor([&] { return ::kill(helper, 0) != 0; })) << "the helper outlived zorva";
    auto files = transcripts(dir.path + "/out");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(waitFor([&] {
        return readFile(files[0]).find("_Stopped by the user at ") != std::string::npos;
    })) << readFile(files[0])
        << paneSeen;
}

TEST_F(ScriptedHost, OnATerminalAPartialIsReplacedByItsFinal) {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0)
        ZORVA_SKIP_WITHOUT("tmux");
    const std::string tmux = "tmux -L zorva-test-" + std::to_string(::getpid());
    // NO_COLOR is removed and TERM is set so zorva uses its live terminal mode. The closing sleep
    // keeps the pane open after zorva exits, so the final screen can still be captured.
    std::string run = "cd " + dir.path + " && env -u NO_COLOR XDG_CONFIG_HOME=" + dir.path +
                      "/cfg ZORVA_FAKE_PAUSE=1.5 TERM=xterm ./zorva --out " + dir.path +
                      "/out; sleep 60";
    ASSERT_EQ(std::system((tmux + " new-session -d -x 100 -y 20 '" + run + "'").c_str()), 0);
    auto pane = [&] { return paneText(tmux); };
    auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    std::string seen, last;
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < deadline &&
         last.find("Transcript saved") == std::string::npos;
         std::this_thread::sleep_for(200ms)) {
        last = pane();
        // The trailing newline means "hello there" ends the line. That is the second partial,
        // before it grew longer or settled.
        if (last.find("Them: hello there\n") != std::string::npos)
            seen = last; // the second partial, on screen by itself
    }
    std::system((tmux + " kill-server").c_str());
    ASSERT_FALSE(seen.empty()) << last;
    // At that moment only one "Them:" line is on screen, so the earlier partial was replaced, not
    // left above.
    EXPECT_EQ(count(seen, "Them:"), 1u) << seen;
    ASSERT_NE(last.find("Transcript saved"), std::string::npos) << last;
    // Each partial gave way to its final: one line per speaker.
    EXPECT_EQ(count(last, "Them:"), 1u) << last;
    EXPECT_EQ(count(last, "You:"), 1u) << last;
    // The settled lines appear one after another, each replacing its partial, with no dim leftover
    // between them.
    EXPECT_NE(last.find("[00:01] Them: Hello there *friends*.\n[00:02] You: Good morning.\n"),
              std::string::npos)
        << last;
}

namespace {

// The stream property the test players and recorders carry. Its value starts with Conf's bundle
// prefix org.example.
const std::string kConf = "application.id=org.example.conf";
// Conf's calls, taken at once and ended a second after it lets go.
const std::string kConfCall = R"({"apps":[{"name":"Conf","bundlePrefixes":["org.example."]}],)"
                              R"("micHoldMs":0,"endGraceMs":1000})";

// Speech is synthesized from `text`. Recognition is not exact, so tests count how many of
// `keywords` were heard instead of comparing the text.
struct Sentence {
    std::string text;
    std::vector<std::string> keywords;
};
const Sentence kFar{"please remember to send the quarterly report by friday",
                    {"remember", "send", "quarterly", "report", "friday"}};
const Sentence kUser{"the quick brown fox jumps over the lazy dog",
                     {"quick", "brown", "fox", "jumps", "lazy", "dog"}};
const Sentence kLate{"our budget meeting moves to next tuesday morning",
                     {"budget", "meeting", "moves", "tuesday", "morning"}};

// How many of the sentence's keywords are on the transcript lines of `who`.
int heard(const std::string& transcript, const std::string& who, const Sentence& s) {
    std::string said;
    std::istringstream lines(transcript);
    for (std::string line; std::getline(lines, line);)
        if (line.find("**" + who + ":**") != std::string::npos)
            said += " " + line + " ";
    // Words as the recogniser gave them, before they were made sentences.
    for (char& c : said)
        c = c == '.' || c == '?' ? ' '
                                 : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    int n = 0;
    for (const std::string& k : s.keywords)
        n += said.find(" " + k + " ") != std::string::npos;
    return n;
}

// The child processes of `parent`.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> out;
    // Only numeric entries in /proc are processes. The rest are skipped.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process that ends during the scan gives an empty read, finds no ')', and is skipped.
        std::string stat = readFile(entry.path().string() + "/stat");
        auto close = stat.rfind(')');
        int ppid = 0;
        // After the last ')', " %*c %d" skips the state letter and reads the parent pid.
        if (close != std::string::npos &&
            std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) == 1 && ppid == parent)
            out.push_back(std::stoi(name));
    }
    return out;
}

} // namespace

// zorva with the real helper, on a private PulseAudio server.
struct LiveHost : ::testing::Test {
    // PulseServer is kept in an optional and only built after the availability check, so a skipped
    // test never tries to start a server.
    void SetUp() override {
        if (!PulseServer::available(ServerKind::pulseaudio))
            ZORVA_SKIP_WITHOUT("PulseAudio");
        server.emplace();
    }
    // The environment of a zorva whose config file holds `config`.
    std::vector<std::string> env(const std::string& config) const {
        // Each call rewrites the config file, so every test chooses its own config at launch.
        writeFile(dir.path + "/cfg/zorva/config.json", config);
        // Starts from the private server's environment, so zorva and its helper talk only to that
        // server.
        auto out = server->env();
        out.push_back("XDG_CONFIG_HOME=" + dir.path + "/cfg");
        return out;
    }
    std::optional<PulseServer> server;
    TempDir dir;
};

TEST_F(LiveHost, ACallIsTranscribedByItselfAndSurvivesTheHelperDying) {
    ChildProcess zorva(ZORVA_HOST_PATH, {"--out", dir.path + "/out"}, env(kConfCall));
    ASSERT_FALSE(linesUntil(zorva, "Watching for calls").empty()) << zorva.stderrText();

    auto voice = player(*server, "", "micsink"); // the user, into the virtual microphone
    auto confMic = recorder(*server, kConf);
    auto conf = player(*server, kConf);
    // The recorder holding Conf's microphone is what makes zorva see a call and open a transcript.
    ASSERT_FALSE(linesUntil(zorva, "Transcript: ").empty()) << zorva.stderrText();
    conf->say(speechFile(kFar.text));
    voice->say(speechFile(kUser.text));
    // Leaves time for both voices to be played and recognised before the helper is killed.
    std::this_thread::sleep_for(6s);

    // The helper dies mid-call: the transcript is closed with a note, the
    // helper comes back and the call, still going, is captured again.
    auto helpers = childrenOf(zorva.pid());
    // zorva's one child is its helper, so killing it cannot hit anything else.
    ASSERT_EQ(helpers.size(), 1u);
    ::kill(helpers[0], SIGKILL);
    auto restart = linesUntil(zorva, "Transcript: ");
    ASSERT_FALSE(restart.empty()) << zorva.stderrText();
    std::string said;
    for (const auto& line : restart)
        said += line + "\n";
    for (const char* step : {"The helper stopped unexpectedly: it was ended by signal Killed.",
                             "Transcript saved: ", "Restarting it in 1 s.",
                             "The helper is running again.", "Call started in Conf"})
        EXPECT_NE(said.find(step), std::string::npos) << step << " not in\n" << said;
    // The far side speaks once the new session's capture runs: the tap's
    // monitor opens after the session is reported started, and speech played
    // before it is not captured (under a loaded sanitizer build, up to a
    // second).
    std::this_thread::sleep_for(1s);
    conf->say(speechFile(kLate.text));
    std::this_thread::sleep_for(6s);

    // The call ends: the session stops and its transcript is closed.
    confMic.reset();
    conf.reset();
    ASSERT_FALSE(linesUntil(zorva, "Transcript saved: ").empty()) << zorva.stderrText();
    helpers = childrenOf(zorva.pid());
    ASSERT_EQ(helpers.size(), 1u);
    ::kill(zorva.pid(), SIGTERM);
    EXPECT_EQ(zorva.waitExit(10s), 0);
    // Checks with signal 0 that the helper found before shutdown no longer exists.
    EXPECT_NE(::kill(helpers[0], 0), 0) << "the helper outlived zorva";

    auto files = transcripts(dir.path + "/out");
    ASSERT_EQ(files.size(), 2u);
    const std::string first = readFile(files[0]), second = readFile(files[1]);
    EXPECT_GE(heard(first, "Them", kFar), 3) << first;
    EXPECT_GE(heard(first, "You", kUser), 3) << first;
    // Nothing from the far side appears on the user's lines, and nothing from the user on the far
    // side's lines, so the two captures stayed apart.
    EXPECT_EQ(heard(first, "You", kFar) + heard(first, "Them", kUser), 0) << first;
    EXPECT_NE(first.find("_The helper stopped unexpectedly at "), std::string::npos) << first;
    EXPECT_GE(heard(second, "Them", kLate), 3) << second;
    EXPECT_NE(second.find("_The call ended at "), std::string::npos) << second;
}

// The service's command line, from the unit the package ships.
std::vector<std::string> serviceCommand() {
    std::ifstream unit(ZORVA_SERVICE_UNIT);
    std::vector<std::string> out;
    // Words from every ExecStart= line are gathered in order. substr(10) skips the 10 characters
    // of "ExecStart=".
    for (std::string line; std::getline(unit, line);)
        if (line.rfind("ExecStart=", 0) == 0) {
            std::istringstream words(line.substr(10));
            for (std::string w; words >> w;)
                out.push_back(w);
        }
    return out;
}

TEST_F(LiveHost, AsAServiceACallIsNotifiedAndItsTranscriptIsPrivate) {
    if (!SessionBus::available())
        ZORVA_SKIP_WITHOUT("dbus-daemon");
    SessionBus bus;
    NotificationService desktop(bus.address());
    // The user's default application for transcripts notes what it opens.
    writeFile(dir.path + "/open", "#!/bin/sh\necho \"$1\" > '" + dir.path + "/opened'\n");
    fs::permissions(dir.path + "/open", fs::perms(0755));
    // The desktop entry and mimeapps.list make this opener the default for the types a transcript
    // might be detected as. XDG_DATA_HOME and XDG_CONFIG_HOME point at them.
    writeFile(dir.path + "/data/applications/opener.desktop",
              "[Desktop Entry]\nType=Application\nName=Opener\nExec=" + dir.path +
                  "/open %f\nMimeType=text/markdown;text/plain;application/octet-stream;\n");
    writeFile(dir.path + "/cfg/mimeapps.list",
              "[Default Applications]\ntext/markdown=opener.desktop\n"
              "text/plain=opener.desktop\napplication/octet-stream=opener.desktop\n");

    // As systemd runs it: the unit's command, no terminal, a session bus, and
    // here the loosest umask, which must not make transcripts readable.
    auto command = serviceCommand();
    ASSERT_FALSE(command.empty());
    // The unit must start the installed binary. The test runs the built binary with the same
    // arguments.
    ASSERT_EQ(command[0], "/usr/bin/zorva");
    auto vars = env(kConfCall);
    vars.push_back("XDG_DATA_HOME=" + dir.path + "/data");
    vars.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
    // umask is process-wide and is inherited at fork, so it is set to 0 only around starting the
    // child and then restored at once.
    const mode_t umaskBefore = ::umask(0);
    ChildProcess zorva(ZORVA_HOST_PATH, {command.begin() + 1, command.end()}, vars);
    ::umask(umaskBefore);
    ASSERT_FALSE(linesUntil(zorva, "Watching for calls").empty()) << zorva.stderrText();

    auto confMic = recorder(*server, kConf);
    auto conf = player(*server, kConf);
    auto started = linesUntil(zorva, "Transcript: ");
    ASSERT_FALSE(started.empty()) << zorva.stderrText();
    const std::string path = started.back().substr(started.back().find(": ") + 2);
    conf->say(speechFile(kFar.text));
    std::this_thread::sleep_for(6s);
    confMic.reset();
    conf.reset();
    auto ended = linesUntil(zorva, "Transcript saved: ");
    ASSERT_FALSE(ended.empty()) << zorva.stderrText();

    auto shown = desktop.shown(2, 10s);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].app, "zorva");
    EXPECT_EQ(shown[0].summary, "Transcribing the call in Conf");
    EXPECT_EQ(shown[0].body, "The transcript goes to " + path + ".");
    EXPECT_TRUE(shown[0].actions.empty());
    EXPECT_EQ(shown[1].summary, "Call in Conf transcribed");
    EXPECT_EQ(shown[1].body, "Saved to " + path);
    // The actions list pairs each key with its label: "default" handles a click on the
    // notification and "open" is the button.
    EXPECT_EQ(shown[1].actions,
              (std::vector<std::string>{"default", "Open transcript", "open", "Open transcript"}));
    // A click opens the transcript with the user's default application.
    desktop.invoke(shown[1].id, "default");
    // Polls until the opener has written its file, giving up after 10 s.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         !fs::exists(dir.path + "/opened") && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(readFile(dir.path + "/opened"), path + "\n") << zorva.stderrText();

    // systemctl stop: SIGTERM to zorva alone; it ends its helper itself.
    auto helpers = childrenOf(zorva.pid());
    ::kill(zorva.pid(), SIGTERM);
    EXPECT_EQ(zorva.waitExit(10s), 0);
    for (pid_t helper : helpers)
        EXPECT_NE(::kill(helper, 0), 0) << "the helper outlived zorva";
    // Without a terminal, zorva writes plain lines with no escape codes, ready for the journal.
    for (const auto& line : started)
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << "plain lines for the journal: " << line;
    // A session bus was given, so there is no notice about notifications on stderr.
    EXPECT_EQ(zorva.stderrText().find("notifications"), std::string::npos) << zorva.stderrText();

    const std::string folder = dir.path + "/data/zorva/transcripts";
    EXPECT_EQ(fs::path(path).parent_path(), folder);
    // Both levels zorva creates get 0700, even under umask 0.
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0700));
    EXPECT_EQ(fs::status(dir.path + "/data/zorva").permissions(), fs::perms(0700));
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
    EXPECT_GE(heard(readFile(path), "Them", kFar), 2) << readFile(path);
}

TEST_F(LiveHost, RecordingAnAppHearsItAgainAfterTheHelperDies) {
    // The app's call is taken only after it has held the microphone a while:
    // the restarted helper's session starts before its detector knows it.
    ChildProcess zorva(ZORVA_HOST_PATH, {"record", "--app", "Talk", "--out", dir.path + "/out"},
                       env(R"({"apps":[{"name":"Talk","bundlePrefixes":["org.example."]}],)"
                           R"("micHoldMs":2000,"notifications":false})"));
    auto confMic = recorder(*server, kConf);
    auto conf = player(*server, kConf);
    // A session's transcript is made once its capture has started, which
    // under load can come after the call does.
    const std::vector<std::string> started = {"Call started in Talk", "Transcript: "};
    // Either line may come first, so both are waited for together.
    ASSERT_FALSE(linesUntilEach(zorva, started).empty()) << zorva.stderrText();

    auto helpers = childrenOf(zorva.pid());
    ASSERT_EQ(helpers.size(), 1u);
    ::kill(helpers[0], SIGKILL);
    ASSERT_FALSE(linesUntil(zorva, "The helper is running again.").empty()) << zorva.stderrText();
    // After the restart, the call must be taken again without the app letting go of the
    // microphone.
    ASSERT_FALSE(linesUntilEach(zorva, started).empty()) << zorva.stderrText();
    // Gives the new session's capture time to start before the far side speaks, as in the first
    // live test.
    std::this_thread::sleep_for(1s);
    conf->say(speechFile(kLate.text));
    std::this_thread::sleep_for(6s);
    ::kill(zorva.pid(), SIGTERM);
    EXPECT_EQ(zorva.waitExit(10s), 0);

    auto files = transcripts(dir.path + "/out");
    ASSERT_EQ(files.size(), 2u);
    const std::string second = readFile(files[1]);
    // The second transcript holds speech played only after the restart, so recording went on with
    // the new helper.
    EXPECT_GE(heard(second, "Them", kLate), 3) << second;
}
