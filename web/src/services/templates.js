// The template library panel shown by the profile editor while "Biblioteca" is open.
export const templatePanel = () => '';
