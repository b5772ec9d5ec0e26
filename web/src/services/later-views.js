// View modules of the views whose screens come with their own subsystems. Each offers the optional
// operations init, render, shown and openTarget; the owning subsystem replaces the object.
export const oledView = {};
export const settingsView = { rodajeMensaje() {} };
export const tipsView = {};
export const gamesView = {};
