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

// Variant list and overrides (the variants service fills these in).
export const variantsOf = () => [];
export const variantById = () => null;
export const isVariantApplied = () => false;
export const overrideCount = () => 0;
export function createVariant() { return null; }
export const addVariantMatch = () => false;
export function removeVariantMatch() {}
export function updateVariant() {}
export async function deleteVariant() {}
export function setVariantOverride() {}
export function removeVariantOverride() {}
export async function writeVariantValue() {}
export async function restoreVariantSlot() {}
export async function reassertVariantSlot() {}
export function variantsPageDeleted() {}
export function variantsProfileDeleted() {}
export const onVariantsChange = () => () => {};

// Adds one automatic-switching rule per executable that no rule matches yet, for a profile; answers how many
// were added (the automatic switching fills this in).
export async function addRulesFor() {
  return 0;
}
