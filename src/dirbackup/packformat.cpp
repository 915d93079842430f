/*
 * Settles which format a build may write and keeps a catalogue to the format its pack already has.
 * choosePackFormat checks the request, asks describesPack whether the catalogue is already bound
 * to a pack, and then lets either the request or the recorded format win. It only reads; storing
 * the choice is a separate call to setPackFormat.
 */
#include "dirbackup/packformat.h"

#include "core/gotext.h"

namespace vellbrim::dirbackup {

// Any one sign is enough, so a catalogue without file rows still counts once it has a generation
// or a build time. Only ErrNoRows means no; other errors are passed on, since taking them for no
// would let a build switch formats.
Result<bool> describesPack(Catalog& cat) {
  Result<int64_t> rows = cat.Count();
  if (!rows) return Fail(rows.error());
  if (*rows > 0) return true;
  Result<std::string> gen = cat.PackGeneration();
  if (!gen) return Fail(gen.error());
  if (!gen->empty()) return true;
  Result<std::string> built = cat.Meta(kMetaBuiltAt);
  if (built) return true;
  if (Is(built.error(), ErrNoRows)) return false;
  return Fail(built.error());
}

Result<std::optional<int>> recordedPackFormat(Catalog& cat) {
  Result<std::string> v = cat.Meta(kMetaPackFormat);
  if (!v) {
    if (Is(v.error(), ErrNoRows)) return std::optional<int>();
    return Fail(v.error().Wrap("read the catalogue's pack format"));
  }
  if (*v == "1") return std::optional<int>(PackFormatV1);
  if (*v == "2") return std::optional<int>(PackFormatV2);
  return Fail(Errorf("this catalogue records pack format {}, which this agent does not understand",
                     Quote(*v)));
}

Result<int> PackFormat(Catalog& cat) {
  Result<std::optional<int>> f = recordedPackFormat(cat);
  if (!f) return Fail(f.error());
  return f->value_or(PackFormatV1);
}

Error setPackFormat(Catalog& cat, int format) {
  if (Error err = cat.setMeta(kMetaPackFormat, std::to_string(format))) {
    return err.Wrap("record the pack format");
  }
  return {};
}

Error checkRequestedFormat(int requested) {
  const int wanted = requested <= 0 ? PackFormatV1 : requested;
  if (wanted != PackFormatV1 && wanted != PackFormatV2) {
    return Errorf("pack format {} is not one this agent can write", wanted);
  }
  return {};
}

Result<FormatChoice> choosePackFormat(Catalog& cat, int requested) {
  if (Error err = checkRequestedFormat(requested)) return Fail(err);
  const int wanted = requested <= 0 ? PackFormatV1 : requested;
  Result<bool> describes = describesPack(cat);
  if (!describes) return Fail(describes.error());
  // Read before describes is used, so an unknown value such as "3" fails even when there is no
  // pack yet.
  Result<std::optional<int>> recorded = recordedPackFormat(cat);
  if (!recorded) return Fail(recorded.error());
  if (!*describes) return FormatChoice{.format = wanted, .warning = ""};
  // With rows but no recorded format, a request for 2 keeps 1 and sets the warning.
  const int kept = recorded->value_or(PackFormatV1);
  FormatChoice c{.format = kept, .warning = ""};
  if (kept != wanted) {
    c.warning = fmt::format(
        "this catalogue was built as pack format {} and the job asked for format {}: the pack "
        "keeps format {}, because converting a pack in place would break the catalogue copies and "
        "PBS snapshots that describe it",
        kept, wanted, kept);
  }
  return c;
}

}  // namespace vellbrim::dirbackup
