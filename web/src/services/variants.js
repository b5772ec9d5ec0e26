// Per-application variants of a profile: the save and the device switch take an applied variant off first,
// the live view draws a variant's overrides.
export async function loadVariants() {
  return [];
}

export async function withoutVariant(operation) {
  return operation();
}

export async function restoreLeftoverVariant() {}

export function onDeviceContextChange() {}

export async function removeAppliedVariant() {}

// The variant's own action and label for a key in a layer, or null when it keeps the profile's.
export function variantOverride() {
  return null;
}

export function effectiveKey(profile, page, keyIndex, layer, variant) {
  const o = variant ? variantOverride(variant, keyIndex, layer) : null;
  return o?.action ?? null;
}

export function effectiveLabel(profile, page, keyIndex, layer, variant) {
  const o = variant ? variantOverride(variant, keyIndex, layer) : null;
  return o?.label ?? null;
}
