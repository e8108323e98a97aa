// The rows of the Run settings panel: buckets, and under each expanded one
// its impactful settings, a divider, then its supporting settings.
#include "prelude.hpp"

#include "model.hpp"

namespace zyl {

namespace {


// Builds the panel's rows from one pass over bucket_order. Runtime-only keys are dropped first,
// and a bucket left with no settings gets no row at all. Each remaining bucket gets a row whose
// count is its filtered total. Only when expanded does it add its impactful settings, then a
// divider, then its supporting ones. Example: a bucket holding a (impactful), b and c yields
// bucket(count 3), a, divider, b, c.
py::list build_run_items(py::object expanded_buckets) {
    // One snapshot of every described value, taken before anything else, so
    // all rows of a frame show the same moment.
    py::object values = call("get_all_global_parameters");
    py::object data = call("load_description_data");
    py::object runtime_only = global("RUNTIME_ONLY_CONFIG_KEYS");
    py::object impactful_label = global("LABEL_IMPACTFUL");
    py::list items;

    py::object by_bucket = data.attr("get")("settings_by_bucket", py::dict());
    for (py::handle bucket_name : data.attr("get")("bucket_order", py::list())) {
        auto setting_item = [&](py::handle setting_name) {
            py::dict row;
            row["type"] = "setting";
            row["bucket"] = bucket_name;
            row["name"] = setting_name;
            // A setting with no current value still gets a row, shown as "<unavailable>".
            row["value"] = values.attr("get")(setting_name, "<unavailable>");
            return row;
        };

        py::list names;
        // A bucket listed in bucket_order but absent from settings_by_bucket reads as empty and is
        // skipped below.
        for (py::handle name : by_bucket.attr("get")(bucket_name, py::list())) {
            if (!runtime_only.contains(name)) names.append(name);
        }
        if (names.empty()) continue;

        // Any bucket missing from expanded_buckets is treated as collapsed.
        py::object is_expanded = expanded_buckets.attr("get")(bucket_name, false);
        py::dict bucket_row;
        bucket_row["type"] = "bucket";
        bucket_row["bucket"] = bucket_name;
        bucket_row["is_expanded"] = is_expanded;
        bucket_row["count"] = py::len(names);
        items.append(bucket_row);
        if (!py::bool_(is_expanded)) continue;

        py::list impactful, supporting;
        // Two passes keep each group in the bucket's own order, at the cost of calling
        // get_setting_label twice per name.
        for (py::handle name : py::iter(names)) {
            if (equals(call("get_setting_label", name), impactful_label)) impactful.append(name);
        }
        for (py::handle name : py::iter(names)) {
            if (!equals(call("get_setting_label", name), impactful_label)) supporting.append(name);
        }
        for (py::handle name : py::iter(impactful)) items.append(setting_item(name));
        // The divider only separates two non-empty groups, so a bucket with only one kind gets
        // none.
        if (!impactful.empty() && !supporting.empty()) {
            py::dict divider;
            divider["type"] = "divider";
            divider["bucket"] = bucket_name;
            items.append(divider);
        }
        for (py::handle name : py::iter(supporting)) items.append(setting_item(name));
    }
    return items;
}

}  // namespace

void register_run_items(py::module_ &m) {
    // The Python keyword for the single argument is expanded_buckets.
    m.def("build_run_items", &build_run_items, "expanded_buckets"_a,
          "Rows of the Run settings panel for the current values.");
}

}  // namespace zyl
