// Which client field a validation sentence belongs to; the rest show above the form's buttons.
const FIELD_OF = [[/full name/i, 'name'], [/reference/i, 'reference'], [/pronouns/i, 'pronouns'], [/email/i, 'email'],
  [/phone/i, 'phone'], [/notes/i, 'notes']];

export function fieldForMessage(message) {
  return FIELD_OF.find(([pattern]) => pattern.test(message))?.[1] ?? null;
}
