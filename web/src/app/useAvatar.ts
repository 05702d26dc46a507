// The user's avatar: read once at the start, then chosen through the native
// picker or removed, each with the sentence it ends with.
import { useCallback, useEffect, useState } from 'react';
import type { Shell } from '../shell';
import { callVia } from '../shell/commands';
import { reasonOf } from '../state/log';
import { isAvatarDataUrl } from '../state/person';
import type { AvatarState } from './SettingsWindow';

export function useAvatar(shell: Shell) {
  const [avatar, setAvatar] = useState<AvatarState>({ dataUrl: null, busy: false, message: null });

  useEffect(() => {
    let live = true;
    callVia(shell, 'load_user_avatar').then(
      (value) => {
        if (!live) return;
        if (value === null) return;
        if (isAvatarDataUrl(value)) setAvatar((a) => ({ ...a, dataUrl: value }));
        else setAvatar((a) => ({ ...a, message: 'Stored user avatar returned invalid presentation data.' }));
      },
      (error: unknown) => live && setAvatar((a) => ({ ...a, message: reasonOf(error) })),
    );
    return () => {
      live = false;
    };
  }, [shell]);

  const chooseAvatar = useCallback(async () => {
    if (avatar.busy) return;
    setAvatar((a) => ({ ...a, busy: true, message: null }));
    try {
      const value = await callVia(shell, 'import_user_avatar');
      if (value === null) setAvatar((a) => ({ ...a, busy: false }));
      else if (!isAvatarDataUrl(value)) {
        setAvatar((a) => ({ ...a, busy: false, message: 'Native user avatar import returned invalid presentation data.' }));
      } else setAvatar({ dataUrl: value, busy: false, message: 'User avatar saved in this app channel.' });
    } catch (error) {
      setAvatar((a) => ({ ...a, busy: false, message: reasonOf(error) }));
    }
  }, [avatar.busy, shell]);

  const removeAvatar = useCallback(async () => {
    if (avatar.busy || !avatar.dataUrl) return;
    setAvatar((a) => ({ ...a, busy: true, message: null }));
    try {
      await callVia(shell, 'remove_user_avatar');
      setAvatar({ dataUrl: null, busy: false, message: 'Default user avatar restored.' });
    } catch (error) {
      setAvatar((a) => ({ ...a, busy: false, message: reasonOf(error) }));
    }
  }, [avatar.busy, avatar.dataUrl, shell]);

  return { avatar, chooseAvatar, removeAvatar };
}
