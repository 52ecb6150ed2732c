// The Change page: a proposed domain (an uploaded file, or a URL or path on this machine)
// against the domain in effect, per user what comes, goes and changes, then its publication
// after a confirmation that names the users it touches.
"use strict";

desk.changePage = (function () {
    const el = desk.el;
    let proposed = null; // the NEW of the last comparison
    let uploaded = null; // the temporary file an upload was written to, removed when replaced
    let touched = [];    // the users whose desktop the last comparison changes
    let shownOver = null;   // what was live at the target when the diff was shown
    let shownTarget = null; // and that target

    function place(object) {
        return object.path.concat([object.title]).join(" \u203a ");
    }

    function objects(title, list, describe) {
        if (!list.length)
            return null;
        return [el("h4", {}, title), el("ul", { class: "objects" }, list.map(o => el("li", {}, describe(o))))];
    }

    function user(diff) {
        const o = diff.objects;
        return el("div", { class: "user " + diff.status, "data-user": diff.user },
                  el("h3", {}, diff.user, " ", el("span", { class: "status" }, diff.status)),
                  objects("Comes", o.come, object => place(object)),
                  objects("Goes", o.go, object => place(object)),
                  objects("Changes", o.change, change => [place(change.after), " (", change.fields.join(", "), ")"]),
                  diff.parameters.length ? [el("h4", {}, "Parameters"),
                      desk.table("parameters", [
                          ["Application", p => desk.code(p.id)],
                          ["Level", p => p.level],
                          ["Name", p => desk.code(p.name)],
                          ["Before", p => desk.orNone(p.before, "(none)")],
                          ["After", p => desk.orNone(p.after, "(none)")],
                      ], diff.parameters)] : null,
                  diff.linux_entries.length ? [el("h4", {}, "Linux entries"),
                      el("ul", {}, diff.linux_entries.map(e => el("li", {}, desk.code(e.file), " ", e.field,
                          e.before || e.after ? [": ", e.before, " \u2192 ", e.after] : null)))] : null);
    }

    function render(document_) {
        const body = desk.clear(document.getElementById("change-body"));
        touched = document_.users.filter(u => u.status !== "unchanged").map(u => u.user);
        const total = document_.total;
        desk.append(body, [
            el("p", { id: "change-total" }, total.changed + " changed, " + total.added + " added, " + total.removed +
               " removed, " + total.unchanged + " unchanged of " + total.users + " users"),
            document_.users.map(user),
        ]);
    }

    // Writes the uploaded file where deskctl can read it; resolves with its path.
    async function upload(file) {
        const text = await file.text();
        const made = await desk.temporary(".toml");
        if (!made.path)
            throw new Error(made.message);
        await cockpit.file(made.path).replace(text);
        return made.path;
    }

    async function forget() {
        if (uploaded)
            await cockpit.file(uploaded).replace(null).catch(() => null);
        uploaded = null;
    }

    async function compare() {
        desk.showError("change-error", null);
        document.getElementById("change-notice").hidden = true;
        document.getElementById("change-publish").disabled = true;
        desk.clear(document.getElementById("change-body"));
        if (!desk.report)
            await desk.domainPage.load();
        if (!desk.report) {
            desk.showError("change-error", "The domain in effect cannot be read.");
            return;
        }
        const file = document.getElementById("change-file").files[0];
        const url = document.getElementById("change-url").value.trim();
        await forget();
        try {
            proposed = file ? (uploaded = await upload(file)) : url;
        } catch (e) {
            desk.showError("change-error", "The file cannot be uploaded: " + desk.firstLine(e.message));
            return;
        }
        if (!proposed) {
            desk.showError("change-error", "Choose a domain file or give its URL.");
            return;
        }
        const target = document.getElementById("change-target");
        if (target.value.trim() === "")
            target.value = desk.report.domain.location;
        // The diff against what is live at the target, as the publish will move from it; the
        // publish then goes ahead only if the target still holds that ("over").
        const result = await desk.run(["domain", "publish", "--dry-run", "--json", "--", proposed, target.value.trim()]);
        if (result.status !== 0 || !result.document) {
            desk.showError("change-error", result.message || "deskctl domain publish --dry-run wrote no document");
            return;
        }
        shownOver = result.document.over;
        shownTarget = target.value.trim();
        render(result.document);
        document.getElementById("change-publish").disabled = false;
    }

    function confirm() {
        const target = document.getElementById("change-target").value.trim();
        document.getElementById("change-confirm-text").textContent =
            "Publish the proposed domain to " + target + "? " +
            (touched.length ? "The next refresh changes the desktops of these users:" : "No user's desktop changes.");
        const list = desk.clear(document.getElementById("change-confirm-users"));
        for (const name of touched)
            list.appendChild(el("li", {}, name));
        document.getElementById("change-confirm").showModal();
    }

    async function publish() {
        document.getElementById("change-confirm").close();
        const target = document.getElementById("change-target").value.trim();
        if (target !== shownTarget) {
            desk.showError("change-error", "The target changed since the diff was shown: show the diff again.");
            return;
        }
        const result = await desk.run(["domain", "publish", "--yes", "--json", "--over", shownOver, "--", proposed, target]);
        if (result.status !== 0 || !result.document || result.document.published !== true) {
            desk.showError("change-error", result.message || "The domain was not published.");
            return;
        }
        document.getElementById("change-publish").disabled = true;
        await forget();
        const notice = document.getElementById("change-notice");
        notice.textContent = "Published to " + target + (touched.length ? "; it changes " + touched.join(", ") + "." : ".");
        notice.hidden = false;
        await desk.domainPage.load();
    }

    function start() {
        document.getElementById("change-diff").addEventListener("click", compare);
        document.getElementById("change-publish").addEventListener("click", confirm);
        document.getElementById("change-confirm-yes").addEventListener("click", publish);
        document.getElementById("change-confirm-no").addEventListener("click", () => document.getElementById("change-confirm").close());
        window.addEventListener("beforeunload", forget);
    }

    return { start };
})();
