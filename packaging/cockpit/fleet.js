// The Fleet page: what the workstations' logons recorded in the journal: each workstation's
// last run, the failures, the desktops made from an offline copy, the workstations gone
// silent, and how long refreshes take.
"use strict";

desk.fleetPage = (function () {
    const el = desk.el;

    function age(seconds) {
        if (seconds === null || seconds === undefined)
            return "";
        const days = Math.floor(seconds / 86400), hours = Math.floor((seconds % 86400) / 3600);
        return days > 0 ? days + " d " + hours + " h" : hours > 0 ? hours + " h" : Math.floor(seconds / 60) + " min";
    }

    function ms(value) {
        return value === null || value === undefined ? "(none)" : value + " ms";
    }

    function section(title, id, rows, columns, none) {
        return [el("h3", {}, title), rows.length ? el("div", { id }, desk.table("", columns, rows))
                                                 : el("p", { class: "quiet", id }, none)];
    }

    function render(fleet) {
        const body = desk.clear(document.getElementById("fleet-body"));
        desk.append(body, [
            el("p", { id: "fleet-summary" }, fleet.entries + " journal entries" +
               (fleet.since ? " since " + fleet.since : "") + "; refresh time p50 " + ms(fleet.duration.p50) +
               ", p95 " + ms(fleet.duration.p95)),
            section("Failures", "fleet-failures", fleet.failures, [
                ["Time", f => f.time], ["Workstation", f => f.host], ["User", f => f.user],
                ["Exit", f => String(f.exit_code)], ["Cause", f => f.cause],
            ], "No failure."),
            section("Desktops from an offline copy", "fleet-offline", fleet.offline, [
                ["Time", f => f.time], ["Workstation", f => f.host], ["User", f => f.user], ["Copy's age", f => age(f.copy_age)],
            ], "None."),
            section("Silent workstations", "fleet-silent", fleet.silent, [
                ["Workstation", s => s.host], ["User", s => s.user], ["Last heard", s => s.last_time],
            ], "None."),
            section("Workstations", "fleet-workstations", fleet.workstations, [
                ["Workstation", w => w.host], ["User", w => w.user], ["Last run", w => w.last_time],
                ["Outcome", w => el("span", { class: "outcome " + w.outcome }, w.outcome)],
                ["Exit", w => String(w.exit_code)], ["Cause", w => desk.orNone(w.cause, "")],
                ["Domain", w => desk.orNone(w.domain_kind, "")], ["Copy's age", w => age(w.copy_age)],
                ["Runs", w => String(w.runs)], ["Failures", w => String(w.failures)],
            ], "The journal holds no run."),
        ]);
    }

    async function load() {
        desk.showError("fleet-error", null);
        const since = document.getElementById("fleet-since").value.trim();
        // Folders a collecting host writes (systemd-journal-remote), separated by blanks; none:
        // this machine's own journal.
        const journals = document.getElementById("fleet-journals").value.trim().split(/\s+/).filter(f => f !== "");
        const words = ["fleet", "--json"];
        for (const folder of journals)
            words.push("--journal", folder);
        if (since)
            words.push("--since", since);
        const result = await desk.run(words);
        // 1: a failure was found, and the document says which.
        if ((result.status !== 0 && result.status !== 1) || !result.document) {
            desk.clear(document.getElementById("fleet-body"));
            desk.showError("fleet-error", result.message || "deskctl fleet wrote no document");
            return;
        }
        render(result.document);
    }

    function start() {
        document.getElementById("fleet-reload").addEventListener("click", load);
    }

    return { start, load };
})();
