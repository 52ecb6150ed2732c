// The Preview page: a user's desktop and applications menu as the Linux desktop shows what
// the export makes of them (names, icons, nesting, commands).
"use strict";

desk.previewPage = (function () {
    const el = desk.el;

    function items(list) {
        if (!list.length)
            return el("p", { class: "quiet" }, "(empty)");
        return el("ul", { class: "tree" }, list.map(item => item.type === "folder"
            ? el("li", { class: "folder" }, el("span", { class: "name" }, item.name), items(item.children))
            : el("li", { class: "entry" },
                 el("span", { class: "name" }, item.name),
                 el("span", { class: "icon-name" }, desk.orNone(item.icon, "no icon")),
                 desk.code(desk.orNone(item.exec, "(no command)")),
                 item.comment === null ? null : el("span", { class: "comment" }, item.comment))));
    }

    function users(report) {
        const select = desk.clear(document.getElementById("preview-user"));
        for (const user of (report && report.users) || [])
            select.appendChild(el("option", { value: user.name }, user.name));
    }

    async function show() {
        desk.showError("preview-error", null);
        const body = desk.clear(document.getElementById("preview-body"));
        desk.clear(document.getElementById("preview-picture"));
        const user = document.getElementById("preview-user").value;
        if (!user) {
            desk.showError("preview-error", "The domain names no user.");
            return;
        }
        body.appendChild(el("p", { class: "quiet" }, "Refreshing a scratch workstation for " + user + "\u2026"));
        const result = await desk.run(["preview", "--json", "--linux", "--", user]);
        desk.clear(body);
        if (result.status !== 0 || !result.document) {
            desk.showError("preview-error", result.message || "deskctl preview wrote no document");
            return;
        }
        const view = result.document;
        desk.append(body, [
            el("h2", {}, "The Linux desktop of " + view.user),
            el("div", { class: "columns" },
               el("div", { id: "preview-desktop" }, el("h3", {}, "Desktop"), items(view.desktop)),
               el("div", { id: "preview-menu" }, el("h3", {}, "Applications menu"), items(view.menu))),
        ]);
    }

    // The picture deskctl draws of the same view, through a temporary file that goes at once.
    async function picture() {
        desk.showError("preview-error", null);
        const user = document.getElementById("preview-user").value;
        const holder = desk.clear(document.getElementById("preview-picture"));
        if (!user)
            return;
        const file = await desk.temporary(".png");
        if (!file.path) {
            desk.showError("preview-error", file.message);
            return;
        }
        const result = await desk.run(["preview", "--linux", "--png", file.path, "--", user]);
        const bytes = result.status === 0 ? await cockpit.file(file.path, { binary: true }).read().catch(() => null) : null;
        await cockpit.file(file.path).replace(null).catch(() => null);
        if (result.status !== 0 || !bytes) {
            desk.showError("preview-error", result.message || "deskctl preview drew no picture");
            return;
        }
        holder.appendChild(el("img", { id: "preview-image", alt: "The Linux desktop of " + user,
                                       src: "data:image/png;base64," + cockpit.base64_encode(bytes) }));
    }

    function start() {
        desk.reportListeners.push(users);
        document.getElementById("preview-show").addEventListener("click", show);
        document.getElementById("preview-draw").addEventListener("click", picture);
    }

    return { start, show };
})();
