// Focus kept where the player had it.

// After a control was disabled while its work ran, the focus it had is
// given back (a disabled control drops the focus to the page).
export function refocus(el, hadFocus) {
  if (hadFocus && el.isConnected && (!document.activeElement || document.activeElement === document.body)) el.focus();
}
