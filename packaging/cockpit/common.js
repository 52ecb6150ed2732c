// What every page of the administrator's page shares: running deskctl through Cockpit's
// process channel, building elements whose texts are only ever set as text, and the one-line
// message of a failed command.
"use strict";

const desk = {};

// Runs deskctl with the words as its argument array (no shell sees them; callers put "--"
// before operands that come from the domain or a field, so that none is read as an option)
// and resolves, never
// rejects, with { status, document, message }: status the exit code (null when it did not
// run), document the JSON it wrote (null when none), message the first line it wrote on
// standard error or why it did not run. Commands that report what they found in their exit
// code (a difference, a failure in the journal) still give their document.
desk.run = function (words) {
    return new Promise(resolve => {
        const done = (status, out, message) => {
            let document = null;
            if (out && out.trim() !== "") {
                try {
                    document = JSON.parse(out);
                } catch (e) {
                    document = null;
                }
            }
            resolve({ status, document, message: desk.firstLine(message) });
        };
        cockpit.spawn(["deskctl"].concat(words), { err: "message" })
                .then((out, message) => done(0, out, message),
                      (ex, out) => {
                          const status = ex.exit_status === undefined ? null : ex.exit_status;
                          const message = ex.problem ? cockpit.message(ex) : (ex.message || "");
                          done(status, out, message || "deskctl exited with " + status);
                      });
    });
};

desk.firstLine = function (text) {
    text = String(text || "").replace(/^\s+/, "");
    const end = text.indexOf("\n");
    return end < 0 ? text : text.slice(0, end);
};

// An element with attributes (class, id, other plain attributes) and children: strings become
// text nodes, so nothing from the domain or the journal is ever read as markup.
desk.el = function (tag, attributes, ...children) {
    const element = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes || {})) {
        if (value === null || value === undefined || value === false)
            continue;
        if (name === "class")
            element.className = value;
        else
            element.setAttribute(name, value === true ? "" : String(value));
    }
    desk.append(element, children);
    return element;
};

desk.append = function (element, children) {
    for (const child of children.flat(Infinity)) {
        if (child === null || child === undefined || child === false)
            continue;
        element.appendChild(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return element;
};

desk.clear = function (element) {
    while (element.firstChild)
        element.removeChild(element.firstChild);
    return element;
};

// Shows the one-line message in the page's error line, or hides it for null.
desk.showError = function (id, message) {
    const line = document.getElementById(id);
    line.textContent = message || "";
    line.hidden = !message;
};

// A table of rows: columns are [heading, (row) => cell content].
desk.table = function (className, columns, rows) {
    return desk.el("table", { class: className },
                   desk.el("thead", {}, desk.el("tr", {}, columns.map(([heading]) => desk.el("th", {}, heading)))),
                   desk.el("tbody", {}, rows.map(row => desk.el("tr", {}, columns.map(([, cell]) => desk.el("td", {}, cell(row)))))));
};

desk.code = text => desk.el("code", {}, text);
desk.orNone = (value, none) => (value === null || value === undefined || value === "") ? none : value;
desk.list = (items, none) => items && items.length ? items.join(", ") : none;

// Makes an empty temporary file for deskctl to write or read; resolves with { path } or
// { message }.
desk.temporary = function (suffix) {
    return new Promise(resolve => {
        cockpit.spawn(["mktemp", "--tmpdir", "--suffix=" + suffix, "deskrefresh-page.XXXXXXXX"], { err: "message" })
                .then(out => resolve({ path: out.trim() }),
                      ex => resolve({ message: "no temporary file: " + desk.firstLine(cockpit.message(ex)) }));
    });
};

// The domain in effect as the Domain page last read it (shared with Preview and Change).
desk.report = null;
desk.reportListeners = [];
desk.setReport = function (report) {
    desk.report = report;
    for (const listener of desk.reportListeners)
        listener(report);
};
