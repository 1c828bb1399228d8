// The pure rules of a change-set review: what the primary action is for the
// current per-file picks, the sentence that counts them, and the answer
// sent with "allow". A leaf: it imports no other module of the client.
//
// counts is {acc, rej, und, n}: accepted, rejected, undecided, files.

const files = (n) => n + ' ' + (n === 1 ? 'file' : 'files');
const accepted = (n) => n + ' accepted ' + (n === 1 ? 'file' : 'files');

// csPlan gives {kind, label, applyOff}: kind "all", "picked", "reject" or
// "none"; applyOff is why the other apply button cannot act (empty for
// "picked"). "Approve all" is offered only while nothing is decided or
// everything is accepted, so it never writes a rejected file.
export function csPlan({ acc, rej, n }) {
  if (acc === 0 && rej === 0) return { kind: 'all', label: 'Approve all ' + n, applyOff: 'Accept or reject files to apply only some of them.' };
  if (acc === n) return { kind: 'all', label: 'Approve all ' + n, applyOff: 'Every file is accepted: Approve all writes them.' };
  if (rej === n) return { kind: 'reject', label: 'Reject all', applyOff: 'Every file is rejected: nothing will be written.' };
  if (acc > 0) return { kind: 'picked', label: 'Apply ' + acc + ' accepted', applyOff: '' };
  return { kind: 'none', label: 'Apply accepted', applyOff: 'Accept at least one file to apply, or use Reject all.' };
}

export function pickSentence({ acc, rej, und, n }) {
  let s = acc + ' accepted \u00B7 ' + rej + ' rejected \u00B7 ' + und + ' to decide.';
  if (acc === 0 && rej === 0) return s;
  if (rej === n) s += ' No files will be written.';
  else if (acc === n) s += ' All ' + files(n) + ' will be written.';
  else if (acc > 0) s += ' Only the ' + accepted(acc) + ' will be written.';
  else s += ' Nothing will be written until you accept a file.';
  return s;
}

// csAnswer builds {accept, reject[, note]} for kind "all" or "picked", or
// null when it must not be sent (it would write a rejected file, or
// nothing). It always names both lists; undecided files are rejected.
export function csAnswer(kind, paths, picks, note) {
  const list = (paths || []).map((p) => (typeof p === 'string' ? p : p.path));
  const pk = picks || {};
  let accept;
  if (kind === 'all') {
    if (list.some((p) => pk[p] === 'reject')) return null;
    accept = list.slice();
  } else if (kind === 'picked') {
    accept = list.filter((p) => pk[p] === 'accept');
  } else {
    return null;
  }
  if (!accept.length) return null;
  const answer = { accept, reject: list.filter((p) => !accept.includes(p)) };
  if (note && String(note).trim()) answer.note = String(note);
  return answer;
}

// runCovers says whether a checks run tested a change set's applied files:
// each one among the files the run found changed from HEAD, and there. A
// file reverted or deleted before the run was not tested, whatever the run
// found; one changed again since was tested as it then was (a change after
// the run makes the run stale). A run that lists no files (an older
// studio) cannot tell.
export function runCovers(run, files) {
  if (!run || !Array.isArray(run.files)) return true;
  const there = new Set(run.files.filter((f) => f.sha256).map((f) => f.path));
  return (files || []).filter((f) => f.result === 'applied').every((f) => there.has(f.path));
}
