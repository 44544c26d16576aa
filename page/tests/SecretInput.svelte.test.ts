import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import SecretInput from '../src/components/SecretInput.svelte';

afterEach(cleanup);

describe('secret input', () => {
  it('shows and hides the field with its eye button and hands both edits to its owner', async () => {
    const props = $state({ value: 'start', shown: false, label: 'Показать пароль', autocomplete: 'off' as const });
    const { container } = render(SecretInput, { props });
    const field = container.querySelector('input')!;
    const eye = screen.getByRole('button', { name: 'Показать пароль' });
    expect(field.value).toBe('start');

    for (const [shown, type] of [
      [true, 'text'],
      [false, 'password'],
    ] as const) {
      await fireEvent.click(eye);
      expect(props.shown).toBe(shown);
      expect(field.type).toBe(type);
    }

    await fireEvent.input(field, { target: { value: 'typed' } });
    expect(props.value).toBe('typed');
    props.shown = true;
    await Promise.resolve();
    expect(field.type).toBe('text');
  });

  it('disables the field but leaves the eye button usable', async () => {
    render(SecretInput, {
      props: { value: 'pw', shown: false, label: 'Показать', autocomplete: 'current-password', disabled: true },
    });
    expect(screen.getByDisplayValue('pw')).toBeDisabled();
    expect(screen.getByDisplayValue('pw')).toHaveAttribute('autocomplete', 'current-password');
    const eye = screen.getByRole('button', { name: 'Показать' });
    expect(eye).toBeEnabled();
    await fireEvent.click(eye);
    expect(screen.getByDisplayValue('pw')).toHaveAttribute('type', 'text');
  });
});
