/*
 * Checks how configuration text becomes a Config and how a Config becomes text again. Most tests
 * write a JSON string to config.json in the test's own folder, load it with LoadConfig, and
 * compare either the fields or the exact error message. The saving tests pass the result to
 * SaveConfig and read the same file back, as parsed JSON or byte for byte. Environment variables
 * are part of the input, so a test sets them before the call that reads them.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "config/test_env.h"
#include "core/files.h"
#include "local/secret.h"

namespace vellbrim::config {
namespace {

using nlohmann::json;

// The helpers share one file, config.json in dir_. Each MustLoad or LoadError call overwrites what
// an earlier load or save left there, so a test must read saved text before it loads again.
class ConfigTest : public ConfigEnvTest {
 protected:
  // A failed load is recorded with its message and the test goes on with a default Config, so
  // later checks may fail as a consequence of the first one.
  Config MustLoad(const std::string& text) {
    auto cfg = LoadConfig(Write("config.json", text));
    EXPECT_TRUE(cfg.has_value()) << cfg.error().Message();
    return cfg.value_or(Config{});
  }
  // The text of the document is printed when a load succeeds against expectation. The empty string
  // returned then also fails the caller's comparison with the wanted message.
  std::string LoadError(const std::string& text) {
    auto cfg = LoadConfig(Write("config.json", text));
    EXPECT_FALSE(cfg.has_value()) << text;
    return cfg ? "" : cfg.error().Message();
  }
  // Error messages begin with this path, so it has to name the same file that the load helpers
  // write.
  std::string Path() const { return (dir_ / "config.json").string(); }
};

TEST_F(ConfigTest, SaveAfterLoadCarriesEveryDefault) {
  Config cfg = MustLoad("{}");
  // DataDir is derived from the folder of the loaded file. It is not a setting, which is why the
  // checks further down want it absent from the saved keys.
  EXPECT_EQ(cfg.DataDir, dir_.string());
  // SaveConfig returns an error that tests true when set, so ASSERT_FALSE here means that the save
  // succeeded.
  ASSERT_FALSE(SaveConfig(Path(), cfg));
  json saved = json::parse(Read(Path()));
  EXPECT_EQ(saved["workers"], 4);
  // The default log folder hangs off ProgramData, which is dir_/pd here. With the variable unset
  // it becomes a relative path, as the DefaultConfigPath test shows.
  EXPECT_EQ(saved["log_dir"], (dir_ / "pd" / "vellbrim" / "logs").string());
  EXPECT_EQ(saved["report"]["path"], "/api/v1/agent/reports");
  EXPECT_EQ(saved["report"]["timeout_seconds"], 20);
  EXPECT_EQ(saved["report"]["attempts"], 3);
  EXPECT_EQ(saved["hyperv"]["guest_backup_type"], "copy");
  EXPECT_EQ(saved["hyperv"]["checkpoint_removal"], "destroy");
  EXPECT_EQ(saved["hyperv"]["merge_wait_minutes"], 10);
  EXPECT_EQ(saved["hyperv"]["allow_crash_consistent"], true);
  EXPECT_FALSE(saved.contains("DataDir"));
  EXPECT_FALSE(saved.contains("data_dir"));
  // Written privately, with nothing left beside it.
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries; 0600 leaves reading and writing
  // to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(Path() + ".tmp"));
}

// An empty document saves with every always-written key, unset lists and
// flags as null, and the keys that are omitted when empty left out.
TEST_F(ConfigTest, EmptyDocumentSavesOnlyAlwaysWrittenKeys) {
  ASSERT_FALSE(SaveConfig(Path(), MustLoad("{}")));
  // Held as a JSON value so that dump() below supplies the quotes and any escapes the path needs.
  json log_dir = (dir_ / "pd" / "vellbrim" / "logs").string();
  // The comparison is byte for byte, so indentation, key order and the final newline all count.
  // Adding an always-written setting means adding it here at its exact place. Keys such as
  // agent_token and targets are missing because they are empty.
  EXPECT_EQ(Read(Path()), R"({
  "pbs": {
    "server": "",
    "datastore": "",
    "namespace": "",
    "auth_id": "",
    "secret": "",
    "fingerprint": ""
  },
  "hyperv": {
    "include": null,
    "exclude": null,
    "guest_backup_type": "copy",
    "allow_crash_consistent": true,
    "backup_id_prefix": "",
    "remove_stale_checkpoints_hours": 0,
    "checkpoint_removal": "destroy",
    "rct": false,
    "rct_compare": false,
    "rct_compare_every": 0,
    "prune_reference_points": false,
    "merge_wait_minutes": 10,
    "write_pve_config": false
  },
  "report": {
    "url": "",
    "path": "/api/v1/agent/reports",
    "token": "",
    "site": "",
    "enabled": null,
    "timeout_seconds": 20,
    "attempts": 3,
    "insecure_skip_verify": false
  },
  "schedule": {
    "times": null
  },
  "enroll": {
    "token": ""
  },
  "workers": 4,
  "log_dir": )" + log_dir.dump() + R"(,
  "files": {},
  "allow_root_namespace": false
}
)");
}

TEST_F(ConfigTest, KeepsValuesThatAreSet) {
  // Inside a raw string the two backslashes reach the JSON parser as an escape, so the loaded path
  // holds one backslash, the same as the ordinary literal it is compared with.
  Config cfg = MustLoad(R"({"workers": -1, "log_dir": "D:\\logs",
    "hyperv": {"guest_backup_type": "Full", "allow_crash_consistent": false, "merge_wait_minutes": 2.5},
    "report": {"path": "/r", "timeout_seconds": 5, "attempts": 1}})");
  // A worker count of -1 is the exception to the test's name: it is replaced by the default of 4,
  // as 0 is in the limit test.
  EXPECT_EQ(cfg.Workers, 4);
  EXPECT_EQ(cfg.LogDir, "D:\\logs");
  // The value keeps its capital letter; loading does not rewrite it to "full".
  EXPECT_EQ(cfg.HyperV.GuestBackupType, "Full");
  EXPECT_EQ(cfg.HyperV.AllowCrashConsistent, false);
  EXPECT_EQ(cfg.HyperV.MergeWaitMinutes, 2.5);
  EXPECT_EQ(cfg.Report.Path, "/r");
  EXPECT_EQ(cfg.Report.TimeoutSeconds, 5);
  EXPECT_EQ(cfg.Report.Attempts, 1);
}

// The default depends on another key: with rct on, an absent or empty checkpoint_removal becomes
// reference_point_keep, otherwise destroy. An explicit value wins over rct, and it must match
// exactly, so a capital letter or a leading space fails the load.
TEST_F(ConfigTest, CheckpointRemoval) {
  struct Case {
    std::string hyperv;
    std::string want;  // the value, or "" when the load fails
  };
  const Case cases[] = {
      {R"({"rct": true})", "reference_point_keep"},
      {R"({"rct": true, "checkpoint_removal": ""})", "reference_point_keep"},
      {R"({})", "destroy"},
      {R"({"rct": true, "checkpoint_removal": "destroy"})", "destroy"},
      {R"({"checkpoint_removal": "reference_point"})", "reference_point"},
      {R"({"checkpoint_removal": "Destroy"})", ""},
      {R"({"checkpoint_removal": " destroy"})", ""},
  };
  for (const Case& c : cases) {
    // Each case gives only the hyperv object; the wrapper makes it a whole document, such as
    // {"hyperv": {"rct": true}}.
    std::string text = R"({"hyperv": )" + c.hyperv + "}";
    if (c.want.empty()) {
      EXPECT_EQ(
          LoadError(text),
          Path() +
              R"(: hyperv.checkpoint_removal must be "destroy", "reference_point" or "reference_point_keep")");
    } else {
      EXPECT_EQ(MustLoad(text).HyperV.CheckpointRemoval, c.want) << c.hyperv;
    }
  }
}

TEST_F(ConfigTest, ByteOrderMarkAndLetterCase) {
  // The three leading bytes are the UTF-8 byte order mark, which must be skipped before parsing.
  // Key names match in any letter case at the top level and inside sections, while the values keep
  // theirs.
  Config cfg = MustLoad(
      "\xEF\xBB\xBF"
      R"({"Workers": 7, "HYPERV": {"Include": ["a*"], "RCT": true},
    "pbs": {"Server": "pbs.example:8007", "auth_ID": "u@pbs!t"}, "Allow_Root_Namespace": true})");
  EXPECT_EQ(cfg.Workers, 7);
  EXPECT_EQ(cfg.HyperV.Include, std::vector<std::string>{"a*"});
  EXPECT_TRUE(cfg.HyperV.RCT);
  EXPECT_EQ(cfg.PBS.Server, "pbs.example:8007");
  EXPECT_EQ(cfg.PBS.AuthID, "u@pbs!t");
  EXPECT_TRUE(cfg.AllowRootNamespace);
  // An exact match wins over a match in another letter case.
  EXPECT_EQ(MustLoad(R"({"WORKERS": 2, "workers": 3})").Workers, 3);
}

TEST_F(ConfigTest, DecodeFailuresNameThePath) {
  // The cases cover an empty file, broken syntax, a wrong top-level type and values of the wrong
  // type at several depths. 4.5 is refused because it is not whole, and 1e40 because no int can
  // hold it.
  const std::string cases[] = {
      "",
      "{bad",
      "[1, 2]",
      R"({"workers": "4"})",
      R"({"workers": 4.5})",
      R"({"workers": 1e40})",
      R"({"hyperv": {"include": "a"}})",
      R"({"hyperv": []})",
      R"({"schedule": {"jobs": [1]}})",
      R"({"targets": {"nas": {"keep": "x"}}})",
      R"({"report": {"enabled": "yes"}})",
  };
  for (const std::string& text : cases) {
    EXPECT_TRUE(LoadError(text).starts_with(Path() + ": ")) << text;
  }
  // For a value inside a section the message gives the dotted key, so a user can find it in the
  // file.
  EXPECT_NE(LoadError(R"({"hyperv": {"rct_compare_every": "x"}})").find("hyperv.rct_compare_every"),
            std::string::npos);
}

// A file saved by an editor in a single-byte code page still loads.
TEST_F(ConfigTest, InvalidUtf8ReadsAsReplacement) {
  // A lone 0xFC byte is not valid UTF-8, so it turns into U+FFFD, which is EF BF BD in UTF-8. The
  // hex escapes end where they should because the letter r is not a hex digit.
  EXPECT_EQ(MustLoad("{\"report\": {\"site\": \"Z\xfcrich\"}}").Report.Site,
            "Z\xef\xbf\xbdrich");
}

TEST_F(ConfigTest, SyntaxErrorsGiveFileLineAndColumn) {
  // Columns count from 1. On the third line two spaces, the nine characters of "log_dir" with its
  // quotes, the colon and a space fill columns 1 to 13, so the unquoted C stands at 14.
  std::string err = LoadError("{\n  \"workers\": 4,\n  \"log_dir\": C:\\logs\n}");
  EXPECT_EQ(err, Path() + ": line 3, column 14: syntax error while parsing value - invalid literal");
}

TEST_F(ConfigTest, WorkersAboveTheLimitAreCapped) {
  struct Case {
    int workers;
    int want;
    bool warned;
  };
  // 64 is still accepted as given; 65 is the first value that is lowered. Going over the limit
  // does not fail the load but leaves a warning. Zero takes the default of 4 without one.
  const Case cases[] = {{0, 4, false}, {64, 64, false}, {65, 64, true}, {50000, 64, true}};
  for (const Case& c : cases) {
    // Doubled braces come out of fmt as single ones, so a count of 65 gives {"workers": 65}.
    Config cfg = MustLoad(fmt::format(R"({{"workers": {}}})", c.workers));
    EXPECT_EQ(cfg.Workers, c.want) << c.workers;
    if (!c.warned) {
      EXPECT_TRUE(cfg.LoadWarnings.empty()) << c.workers;
      continue;
    }
    // The size must be asserted, not just expected, because the next check indexes the first
    // warning.
    ASSERT_EQ(cfg.LoadWarnings.size(), 1u) << c.workers;
    EXPECT_EQ(cfg.LoadWarnings[0],
              fmt::format("workers is {}, above the limit of 64; 64 are used", c.workers));
  }
}

TEST_F(ConfigTest, ServerTakesHostAndPortNotAURL) {
  // A name, a name with port, a bracketed IPv6 address and a plain IPv4 address are stored
  // unchanged; no default port is added to the field.
  for (const char* server : {"pbs.example", "pbs.example:8007", "[::1]:8007", "10.0.0.5"}) {
    EXPECT_EQ(MustLoad(fmt::format(R"({{"pbs": {{"server": "{}"}}}})", server)).PBS.Server, server);
  }
  // The scheme is recognised in upper case too, and the load fails instead of stripping it.
  for (const char* server : {"https://pbs.example:8007", "HTTPS://pbs.example", "http://pbs"}) {
    EXPECT_EQ(LoadError(fmt::format(R"({{"pbs": {{"server": "{}"}}}})", server)),
              Path() + ": pbs.server takes host[:port], not a URL")
        << server;
  }
}

TEST_F(ConfigTest, MissingFileNamesTheFileLookedFor) {
  // Nothing creates absent.json, so the load reports a missing file. Callers can tell this case
  // apart through ErrNotExist, while the message tells the user which path was tried.
  auto cfg = LoadConfig((dir_ / "absent.json").string());
  ASSERT_FALSE(cfg.has_value());
  EXPECT_TRUE(Is(cfg.error(), ErrNotExist));
  EXPECT_EQ(cfg.error().Message(), "no configuration file at " + (dir_ / "absent.json").string() +
                                       "; -config names another file");

  // Without ProgramData the default path is relative to the working folder.
  SetEnv("ProgramData", std::nullopt);
  // The relative default is shown as an absolute path in the message, together with the reason for
  // it. The check relies on the working folder having no vellbrim/config.json.
  cfg = LoadConfig(DefaultConfigPath());
  ASSERT_FALSE(cfg.has_value());
  EXPECT_TRUE(Is(cfg.error(), ErrNotExist));
  EXPECT_EQ(cfg.error().Message(),
            "no configuration file at " +
                (std::filesystem::current_path() / "vellbrim" / "config.json").string() +
                " (ProgramData is not set); -config names another file");
}

TEST_F(ConfigTest, DefaultConfigPath) {
  struct Case {
    std::optional<std::string> program_data;
    std::string want;
  };
  // The separator follows the style of the ProgramData value: backslashes for a Windows path,
  // slashes for /srv/pd. A trailing backslash is not doubled.
  const Case cases[] = {
      {std::nullopt, "vellbrim/config.json"},
      {"C:\\ProgramData", "C:\\ProgramData\\vellbrim\\config.json"},
      {"C:\\ProgramData\\", "C:\\ProgramData\\vellbrim\\config.json"},
      {"/srv/pd", "/srv/pd/vellbrim/config.json"},
  };
  for (const Case& c : cases) {
    SetEnv("ProgramData", c.program_data);
    EXPECT_EQ(DefaultConfigPath(), c.want);
  }
  // The variable has to be cleared before the load, because LogDir is filled in while loading. The
  // last case above left it at /srv/pd.
  SetEnv("ProgramData", std::nullopt);
  EXPECT_EQ(MustLoad("{}").LogDir, "vellbrim/logs");
}

// Loading validates the schedule's own times and weekdays and fails on a bad entry, but a job's
// times pass through unread. Code that uses a job therefore can't assume that they parse.
TEST_F(ConfigTest, FlatScheduleIsCheckedPerJobIsNot) {
  Config cfg = MustLoad(
      R"({"schedule": {"times": ["02:00"], "jobs": [{"name": "j", "times": ["25:00"]}]}})");
  ASSERT_EQ(cfg.Schedule.Jobs.size(), 1u);
  EXPECT_EQ(cfg.Schedule.Jobs[0].Times, std::vector<std::string>{"25:00"});
  // The text after the path is the message ScheduleConfig::Parse gives. The valid 02:00 ahead of
  // the bad entry does not save the load.
  EXPECT_EQ(LoadError(R"({"schedule": {"times": ["02:00", "25:00"]}})"),
            Path() + R"(: schedule.times: "25:00" is not HH:MM)");
  EXPECT_EQ(LoadError(R"({"schedule": {"times": ["02:00"], "weekdays": ["mo"]}})"),
            Path() + R"(: schedule.weekdays: unknown day "mo")");
}

// An empty targets object counts as no targets. The accessors TargetsOrNil and Target give
// adjusted copies of the settings, while the Targets map keeps the numbers as loaded.
TEST_F(ConfigTest, Targets) {
  Config none = MustLoad(R"({"targets": {}})");
  EXPECT_FALSE(none.TargetsOrNil().has_value());
  EXPECT_FALSE(none.Target("nas").has_value());

  Config cfg = MustLoad(R"({"targets": {"nas": {"type": "smb", "root": "\\\\nas\\b", "keep": -3},
    "usb": {"type": "local", "root": "E:\\bk", "keep": 2}}})");
  auto all = cfg.TargetsOrNil();
  ASSERT_TRUE(all.has_value());
  // The keep of -3 reads as 7 through the accessors; the positive 2 passes unchanged.
  EXPECT_EQ(all->at("nas").Keep, 7);
  EXPECT_EQ(all->at("usb").Keep, 2);
  ASSERT_TRUE(cfg.Target("nas").has_value());
  EXPECT_EQ(cfg.Target("nas")->Keep, 7);
  EXPECT_EQ(cfg.Target("nas")->Root, "\\\\nas\\b");
  // Target names are compared exactly, unlike the configuration keys, which match in any letter
  // case.
  EXPECT_FALSE(cfg.Target("NAS").has_value());
  EXPECT_EQ(cfg.Targets.at("nas").Keep, -3);
}

// An empty namespace is an error unless allow_root_namespace is set. That flag excuses only the
// empty value: "acme//hv01", with an empty part between its slashes, is still refused.
TEST_F(ConfigTest, CheckWriteNamespace) {
  EXPECT_TRUE(
      MustLoad(R"({})").CheckWriteNamespace().Message().starts_with("pbs.namespace is empty"));
  EXPECT_FALSE(MustLoad(R"({"allow_root_namespace": true})").CheckWriteNamespace());
  EXPECT_FALSE(MustLoad(R"({"pbs": {"namespace": "acme/hv01"}})").CheckWriteNamespace());
  EXPECT_TRUE(MustLoad(R"({"pbs": {"namespace": "acme//hv01"}, "allow_root_namespace": true})")
                  .CheckWriteNamespace());
}

TEST_F(ConfigTest, EnrollTokenAndManagerURL) {
  Config cfg =
      MustLoad(R"({"enroll": {"token": "  stored  "}, "report": {"url": " https://m.example/ "}})");
  // Surrounding spaces are trimmed, but the trailing slash stays, so code that appends a path has
  // to allow for it.
  EXPECT_EQ(cfg.ManagerURL(), "https://m.example/");
  struct Case {
    std::optional<std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "stored"}, {"", "stored"}, {"  ", "stored"}, {" env\n", "env"}};
  // The same Config gives different answers as the variable changes, so EnrollToken reads the
  // environment when called. A value that is blank after trimming counts as unset and the stored
  // token is used; " env\n" wins and comes back as "env".
  for (const Case& c : cases) {
    SetEnv("VELLBRIM_ENROLL_TOKEN", c.env);
    EXPECT_EQ(cfg.EnrollToken(), c.want);
  }
}

TEST_F(ConfigTest, PlainSecretsAreAcceptedAndSavedProtected) {
  Config cfg = MustLoad(R"({"pbs": {"secret": "pbs-plain"}, "report": {"token": "rep-plain"},
    "enroll": {"token": "enr-plain"}, "agent_token": "agent-plain"})");
  EXPECT_EQ(cfg.PBS.Secret, "pbs-plain");
  EXPECT_EQ(cfg.Report.Token, "rep-plain");
  EXPECT_EQ(cfg.Enroll.Token, "enr-plain");
  EXPECT_EQ(cfg.AgentToken, "agent-plain");
  ASSERT_FALSE(SaveConfig(Path(), cfg));
  std::string text = Read(Path());
  // All four test secrets contain the word "plain", so one search shows that none of them reached
  // the file unprotected.
  EXPECT_EQ(text.find("plain"), std::string::npos) << text;
  json saved = json::parse(text);
  for (const json& v : {saved["pbs"]["secret"], saved["report"]["token"], saved["enroll"]["token"],
                        saved["agent_token"]}) {
    EXPECT_TRUE(v.get<std::string>().starts_with("dpapi:")) << v;
  }
  // Loading the saved text takes the protection off again, so the fields hold the original values
  // and code using a Config deals with plain secrets.
  Config again = MustLoad(text);
  EXPECT_EQ(again.PBS.Secret, "pbs-plain");
  EXPECT_EQ(again.Report.Token, "rep-plain");
  EXPECT_EQ(again.Enroll.Token, "enr-plain");
  EXPECT_EQ(again.AgentToken, "agent-plain");
}

TEST_F(ConfigTest, SecretFromAnotherMachineFailsTheLoad) {
  Config cfg = MustLoad(R"({"report": {"token": "t0ken"}})");
  ASSERT_FALSE(SaveConfig(Path(), cfg));
  // Naming another key file plays the part of a second machine. The text in config.json was
  // already protected under the first key, so the order of the save and this change matters.
  SetEnv(platform::kMachineKeyEnv, (dir_ / "other.key").string());
  ASSERT_TRUE(local::ProtectSecret("x").has_value());  // this machine's key exists
  std::string err = LoadError(Read(Path()));
  EXPECT_TRUE(err.starts_with(Path() + ": report.token: DPAPI unprotect failed (was this config "
                                       "copied from another machine?): "))
      << err;
  // The failure must not give away the secret it was about.
  EXPECT_EQ(err.find("t0ken"), std::string::npos);
}

TEST_F(ConfigTest, ProtectedSecretThatDoesNotDecodeNamesItsKey) {
  for (const char* key : {"pbs.secret", "report.token", "enroll.token", "agent_token"}) {
    std::string_view k = key;
    size_t dot = k.find('.');
    // A dotted name is split into section and key: "pbs.secret" breaks at index 3 and gives
    // {"pbs": {"secret": ...}}. agent_token has no dot and goes at the top level.
    std::string text =
        dot == std::string_view::npos
            ? fmt::format(R"({{"{}": "dpapi:not base64!"}})", k)
            : fmt::format(R"({{"{}": {{"{}": "dpapi:not base64!"}}}})", k.substr(0, dot),
                          k.substr(dot + 1));
    std::string err = LoadError(text);
    EXPECT_TRUE(err.starts_with(Path() + ": " + key + ": protected value is not valid base64: "))
        << err;
    EXPECT_EQ(err.find("share"), std::string::npos) << err;
  }
}

TEST_F(ConfigTest, FailedSaveLeavesTheFileAsItWas) {
  std::string before = Read(Write("config.json", R"({"workers": 2})"));
  Config cfg = MustLoad(before);
  cfg.Workers = 9;
  std::filesystem::create_directory(Path() + ".tmp");  // the temporary file cannot be made
  // SaveConfig must report the failure. The directory blocks only the temporary name, so a save
  // that wrote straight to config.json would succeed here and change the file.
  EXPECT_TRUE(SaveConfig(Path(), cfg));
  EXPECT_EQ(Read(Path()), before);
}

// Protected values differ on every save; they are checked and then replaced
// by a placeholder so the rest can be compared byte for byte.
std::string MaskSecrets(const std::string& text, const std::map<std::string, std::string>& want) {
  // The opening quote is part of the mark, so only strings that begin with the prefix match, not
  // ones that contain it further in.
  constexpr std::string_view kMark = "\"dpapi:";
  std::string out;
  std::set<std::string> seen;
  size_t last = 0;
  for (size_t at = text.find(kMark); at != std::string::npos; at = text.find(kMark, last)) {
    size_t begin = at + kMark.size();
    // The next quote ends the value, since base64 text contains neither quotes nor escapes.
    size_t end = text.find('"', begin);
    auto plain = local::UnprotectSecret(text.substr(begin, end - begin));
    bool known = plain && want.contains(*plain);
    EXPECT_TRUE(known) << text.substr(begin, end - begin);
    if (known) seen.insert(*plain);
    // Copies the text since the previous secret, then the placeholder. A value that protects
    // "pbs-secret" becomes "dpapi:PBS"; one that is unknown or can't be unprotected becomes
    // "dpapi:?", which also spoils the comparison with the golden file.
    out += text.substr(last, at - last) + "\"dpapi:" + (known ? want.at(*plain) : "?") + "\"";
    last = end + 1;
  }
  // The set counts distinct secrets, so a wanted secret that is absent from the text fails here.
  EXPECT_EQ(seen.size(), want.size());
  return out + text.substr(last);
}

TEST_F(ConfigTest, GoldenFileHasEverySectionInOrder) {
  const std::string golden_path = std::string(VB_CONFIG_TESTDATA) + "/config_golden.json";
  auto golden = ReadFile(golden_path);
  ASSERT_TRUE(golden.has_value()) << golden.error().Message();

  Config cfg;
  // These values are matched to fields by position, so reordering the struct's members would
  // silently move them.
  cfg.PBS = {"pbs.example:8007", "store1", "acme/hv01", "backup@pbs!agent", "pbs-secret", "AB:CD"};
  cfg.HyperV.Include = std::vector<std::string>{"SQL*", "web-?"};
  // A list that is set but empty is a different state from an unset one, which saves as null.
  cfg.HyperV.Exclude = std::vector<std::string>{};
  cfg.HyperV.ExcludeDisks = {"SQL01/data.vhdx"};
  cfg.HyperV.GuestBackupType = "full";
  cfg.HyperV.AllowCrashConsistent = false;
  cfg.HyperV.BackupIDPrefix = "hv1-";
  cfg.HyperV.RemoveStaleCheckpointsHours = 0.5;
  cfg.HyperV.CheckpointRemoval = "reference_point_keep";
  cfg.HyperV.RCT = true;
  cfg.HyperV.RCTCompareEvery = 7;
  cfg.HyperV.MergeWaitMinutes = 10;
  cfg.HyperV.WritePVEConfig = true;
  cfg.Report = {"https://manager.example",
                "/api/v1/agent/reports",
                "report-token",
                "HQ <main> & co",
                true,
                20,
                3,
                false};
  cfg.Schedule.Times = std::vector<std::string>{"02:00", "14:30"};
  cfg.Schedule.Source = "manager";
  cfg.Schedule.Weekdays = {"mon", "fri"};
  cfg.Schedule.CatchUpHours = 1.5;
  // So small a number makes the golden file settle how fractions are written.
  cfg.Schedule.PollMinutes = 0.000001;
  Job vm_job;
  vm_job.Name = "vms";
  vm_job.Times = std::vector<std::string>{"03:00"};
  vm_job.VMs = {"SQL01"};
  vm_job.Destinations = {"nas", ""};
  Job file_job;
  file_job.Name = "files";
  file_job.Weekdays = {"sat"};
  file_job.Destination = "usb";
  file_job.Paths = {"D:\\Shares"};
  file_job.ExcludePaths = {"D:\\Shares\\tmp"};
  file_job.Mode = "incremental";
  file_job.PackFormat = 2;
  file_job.SealGiB = 8;
  cfg.Schedule.Jobs = {vm_job, file_job};
  cfg.Enroll.Token = "enroll-token";
  cfg.AgentToken = "agent-token";
  cfg.Customer = "ACME";
  cfg.Workers = 4;
  cfg.LogDir = "C:\\ProgramData\\vellbrim\\logs";
  cfg.LocalUI = "127.0.0.1:8881";
  // usb is added before nas, so the golden file also settles the order in which targets appear.
  cfg.Targets["usb"] = {"local", "E:\\backups", 0, "", ""};
  cfg.Targets["nas"] = {"smb", "\\\\nas\\backups", 14, "backup", "AQID"};
  cfg.Files.AutoEnableJournal = false;
  cfg.DataDir = "C:\\ProgramData\\vellbrim";
  cfg.AllowRootNamespace = false;

  // Maps each plain secret to the placeholder that MaskSecrets puts in its place; the golden file
  // holds the placeholders.
  const std::map<std::string, std::string> secrets = {{"pbs-secret", "PBS"},
                                                      {"report-token", "REPORT"},
                                                      {"enroll-token", "ENROLL"},
                                                      {"agent-token", "AGENT"}};
  ASSERT_FALSE(SaveConfig(Path(), cfg));
  std::string saved = Read(Path());
  EXPECT_EQ(MaskSecrets(saved, secrets), *golden);
  for (const auto& [plain, mark] : secrets) EXPECT_EQ(saved.find(plain), std::string::npos);

  // Loading and saving again changes nothing but the protected values.
  Config again = MustLoad(saved);
  ASSERT_FALSE(SaveConfig(Path(), again));
  EXPECT_EQ(MaskSecrets(Read(Path()), secrets), *golden);
}

}  // namespace
}  // namespace vellbrim::config
