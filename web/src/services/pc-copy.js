// The PC copy of each device (profiles and icons kept in the configuration so the editor works while the
// device is away): what the start-up, the connection and the closing of the window call.
export { loadMirror, startMirrorSaving, setMirrorKey, applyMirrorOf, saveMirror } from '../device-mirror.js';
