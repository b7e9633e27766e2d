// The one way the pages make their nodes: the viewer, the console and the customer's pages
// all build them here. Every text reaches the document as text (textContent or a text node);
// nothing is ever parsed as markup, so names from a scanned PC or a technician's note show
// literally.

// An element with an optional class and text.
export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// Appends the children that are given (a node, or a text added as a text node) and skips
// the empty ones (null, undefined, false, ''), so that optional parts can be listed inline.
export function append(parent, ...children) {
  for (const child of children) if (child) parent.append(child);
  return parent;
}

// Says `text` through the page's live region: emptied first and filled a moment later, so
// that screen readers announce a repeated message too.
export function live(text, region = document.getElementById('live')) {
  region.textContent = '';
  setTimeout(() => {
    region.textContent = text;
  }, 50);
}

// A message box, role status for news and alert for what went wrong; its content a text, a
// node or a list of them.
export function box(content, kind = 'status') {
  const node = el('div', kind === 'alert' ? 'refusal' : 'notice-box');
  node.setAttribute('role', kind);
  return append(node, ...[].concat(content));
}

// A table with a caption (read by screen readers; shown only to them where the section's
// heading already says it) and column headers; a cell is a node or a text. On a narrow
// screen (the style sheets) each row is shown as a list item, each cell with its column's
// name, which data-label carries.
export function table(caption, headers, rows, className = '') {
  const node = el('table', className);
  node.appendChild(el('caption', 'visually-hidden', caption));
  const head = node.createTHead().insertRow();
  for (const header of headers) {
    const th = el('th', '', header);
    th.scope = 'col';
    head.appendChild(th);
  }
  const body = node.createTBody();
  for (const cells of rows) {
    const row = body.insertRow();
    for (const [index, cell] of cells.entries()) {
      const td = row.insertCell();
      // On a narrow screen the table becomes a list, each cell under its column's name.
      const header = headers[index];
      if (header) td.dataset.label = header instanceof Node ? header.textContent : header;
      if (cell instanceof Node) td.appendChild(cell);
      else td.textContent = cell;
    }
  }
  return node;
}
