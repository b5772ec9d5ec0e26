// The page's number forms for the games: Spanish decimals and thousands, and a count with its noun.
const integer = new Intl.NumberFormat('es-ES');
const oneDecimal = new Intl.NumberFormat('es-ES', { minimumFractionDigits: 1, maximumFractionDigits: 1 });

// A whole number the Spanish way ("12.345").
export const numero = (value) => integer.format(Math.round(Number(value) || 0));

// A number with one decimal the Spanish way ("5,7").
export const decimal = (value) => oneDecimal.format(Number(value) || 0);

// "1 ronda", "2 rondas", "1 misil", "3 misiles".
export const cuenta = (n, uno, varios) => `${numero(n)} ${Math.round(Number(n) || 0) === 1 ? uno : varios}`;
